/*
 * Turns phoneme ids and a voice style into audio samples by running four models in a fixed order.
 * synthesizeDetailed puts the pad id in front, gets per-token features and durations from the text
 * predictor, then samples a style by diffusion and blends it with the voice. It spreads the token
 * features over frames, shifts them by one frame, derives the F0 and energy curves from one set
 * and gives the other set with those curves to the decoder. Matrices travel between the steps as
 * flat row-major vectors whose sizes the callee takes on trust. Calls share only the store, the
 * random source and the logger.
 */
#include "toolkit/tts/styletts2/StyleTTS2Synthesizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/shared/audio/AudioWAV.h"
#include "toolkit/tts/styletts2/StyleTTS2Constants.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"
#include "toolkit/tts/styletts2/StyleTTS2Sampler.h"

namespace sonexa {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Row widths used both to read model outputs and to fill model inputs. kRefStyle is two kStyle
// halves, which synthesizeDetailed blends separately.
constexpr std::size_t kHidden = 512;
constexpr std::size_t kProsody = 640;
constexpr std::size_t kDurationBins = 50;
constexpr std::size_t kBert = 768;
constexpr std::size_t kStyle = 128;
constexpr std::size_t kRefStyle = 256;
constexpr std::int64_t kSamplesPerFrame = 600;
constexpr std::int64_t kTrimmedSamples = 50;

std::shared_ptr<MLMultiArray> floatArray(std::vector<int64_t> shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

// `count` may be smaller than the shape, as with the curves in runDecoder. The caller must keep it
// within both the source and the shape, because the copy has no bound of its own.
std::shared_ptr<MLMultiArray> filled(std::vector<int64_t> shape, const float* values, std::size_t count) {
    auto array = floatArray(std::move(shape));
    std::copy_n(values, count, array->data<float>());
    return array;
}

// An absent output and one that is not an array both give nullptr, so a single null check in the
// caller covers the two cases.
std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& provider, const char* name) {
    const auto value = provider.featureValue(name);
    if (!value || value->type() != platform::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

// All elements, row-major, converted from whatever element type the array holds.
std::vector<float> allFloats(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    array.copyElementsTo(values.data(), MLMultiArrayDataType::float32);
    return values;
}

// `limit` is only an upper bound: a shorter array comes back short, so callers that need a minimum
// must check it themselves.
std::vector<float> readFloats(const MLMultiArray& array, std::size_t limit) {
    std::vector<float> values = allFloats(array);
    if (values.size() > limit) values.resize(limit);
    return values;
}

// Rows of a [1, outer, ≥inner] output ("t_en" by channel, the others by token position), read
// through the array's own strides; an output smaller than expected is refused, not read past.
std::vector<float> readRows(const MLMultiArray& array, std::size_t outer, std::size_t inner, const char* stage) {
    // Larger dimensions are accepted because a model run at bucket size can return more positions
    // than there are tokens; only the leading outer × inner part is kept.
    const auto& shape = array.shape();
    const bool fits = shape.size() >= 3 && shape[0] >= 1 && static_cast<std::size_t>(shape[1]) >= outer &&
                      static_cast<std::size_t>(shape[2]) >= inner;
    if (!fits) throw StyleTTS2Error::processingFailed(std::string(stage) + ": output smaller than expected");
    std::vector<float> values(outer * inner);
    if (array.dataType() == MLMultiArrayDataType::float32) {
        const float* base = array.data<float>();
        const auto& strides = array.strides();
        for (std::size_t o = 0; o < outer; ++o) {
            const float* row = base + strides[1] * static_cast<std::int64_t>(o);
            float* out = values.data() + o * inner;
            // Strides count elements. When neighbours on the last axis are adjacent a row is
            // copied whole, otherwise each value is fetched at its own offset.
            if (strides[2] == 1) {
                std::copy_n(row, inner, out);
            } else {
                for (std::size_t i = 0; i < inner; ++i) out[i] = row[strides[2] * static_cast<std::int64_t>(i)];
            }
        }
        return values;
    }
    // Other element types cannot be read through a float pointer, so each value goes through the
    // indexed accessor and is converted. The resulting layout is the same as above.
    for (std::size_t o = 0; o < outer; ++o)
        for (std::size_t i = 0; i < inner; ++i)
            values[o * inner + i] =
                static_cast<float>(array.value({0, static_cast<std::int64_t>(o), static_cast<std::int64_t>(i)}));
    return values;
}

} // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store, RandomBits randomBits)
    : store_(std::move(store)), randomBits_(std::move(randomBits)) {
    if (!randomBits_) {
        // std::function needs a copyable callable and std::random_device cannot be copied, so the
        // lambda holds it by shared pointer. Copies of the function then draw from the same
        // device.
        auto device = std::make_shared<std::random_device>();
        randomBits_ = [device] { return static_cast<std::uint32_t>((*device)() & 0xFFFFFFu); };
    }
}

// Each token owns 50 consecutive logits, and its frame count is the rounded sum of their sigmoids.
// Fifty logits of 0 give 50 × 0.5 = 25 frames; three strongly positive ones among strongly
// negative ones give 3. The lower limit of 1 keeps a token with a sum near 0 from vanishing.
// predDurLog must hold at least tokens × 50 values.
std::vector<std::int32_t> StyleTTS2Synthesizer::durationsFromLogits(const std::vector<float>& predDurLog,
                                                                    std::size_t tokens) {
    std::vector<std::int32_t> durations(tokens);
    for (std::size_t n = 0; n < tokens; ++n) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < kDurationBins; ++j)
            sum += 1.0f / (1.0f + std::exp(-predDurLog[n * kDurationBins + j]));
        durations[n] = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(sum)));
    }
    return durations;
}

// Lists for each frame the token it belongs to: durations {2, 1, 3} with 6 frames give {0, 0, 1,
// 2, 2, 2}. Durations beyond `frames` are cut off, frames beyond the durations keep token 0, and a
// negative `frames` gives an empty list.
std::vector<std::int32_t> StyleTTS2Synthesizer::frameTokenIndices(const std::vector<std::int32_t>& durations,
                                                                  std::int64_t frames) {
    std::vector<std::int32_t> frameToken(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)), 0);
    std::int64_t p = 0;
    for (std::size_t n = 0; n < durations.size(); ++n)
        for (std::int32_t k = 0; k < durations[n]; ++k, ++p)
            if (p < frames) frameToken[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(n);
    return frameToken;
}

// Moves each row one place to the right in place, keeping the first value: {a, b, c} becomes {a,
// a, b}. The loop runs from the end because going forward would spread the first value over the
// whole row.
void StyleTTS2Synthesizer::shiftFramesRight(std::vector<float>& m, std::size_t rows, std::size_t frames) {
    // Besides having nothing to move, `frames` of 0 would make the unsigned frames - 1 below wrap
    // to a huge index.
    if (frames < 2) return;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t t = frames - 1; t >= 1; --t) m[r * frames + t] = m[r * frames + t - 1];
}

// `weight` is the share of the sampled style: 1 ignores the reference and 0 keeps only the
// reference. With weight 0.3, a sampled 2 and a reference 1 give 0.6 + 0.7 = 1.3.
std::vector<float> StyleTTS2Synthesizer::mixStyle(const float* sampled, const float* reference, std::size_t count,
                                                  float weight) {
    const float rest = 1.0f - weight;
    std::vector<float> mixed(count);
    for (std::size_t i = 0; i < count; ++i) mixed[i] = sampled[i] * weight + rest * reference[i];
    return mixed;
}

// Advances the caller's state on each call, so successive calls give successive values. The
// arithmetic relies on unsigned wrap-around, and changing a constant or shift would change the
// audio obtained for every existing seed.
std::uint64_t StyleTTS2Synthesizer::splitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::vector<float> StyleTTS2Synthesizer::gaussianNoise(std::size_t count, std::optional<std::uint64_t> seed,
                                                       const RandomBits& randomBits) {
    std::uint64_t state = seed.value_or(0);
    const auto draw = [&]() -> float {
        // The top 24 bits scaled by 2^-24 give a value from 0 up to but not including 1, exactly
        // representable because a float has a 24-bit significand. A draw of 0x800000 becomes 0.5.
        if (seed) return static_cast<float>(splitMix64(state) >> 40) * 0x1p-24f;
        return static_cast<float>(randomBits() & 0xFFFFFFu) * 0x1p-24f;
    };
    std::vector<float> out(count, 0.0f);
    for (std::size_t i = 0; i < count; i += 2) {
        // The two draws are separate statements so that their order is fixed; swapping them would
        // change the noise for a given seed.
        const float u1 = draw();
        const float u2 = draw();
        // A draw of exactly 0 would make the logarithm infinite. Raising it to the smallest normal
        // float limits r to about 13.2.
        const float r = std::sqrt(-2.0f * std::log(std::max(u1, std::numeric_limits<float>::min())));
        const float theta = 6.283185f * u2;
        out[i] = r * std::cos(theta);
        // With an odd count the last pair still uses two draws, but its sine half is dropped.
        if (i + 1 < count) out[i + 1] = r * std::sin(theta);
    }
    return out;
}

std::vector<float> StyleTTS2Synthesizer::synthesizeDetailed(const std::vector<std::int32_t>& callerIds,
                                                            const StyleTTS2VoiceStyle& voice, const Options& options) {
    // The sampler refuses this too, but only after the text predictor has run; checking first
    // saves that work.
    if (options.diffusionSteps < 1)
        throw StyleTTS2Error::processingFailed("diffusionSteps must be at least 1, got " +
                                               std::to_string(options.diffusionSteps));
    std::vector<std::int32_t> ids;
    ids.reserve(callerIds.size() + 1);
    // The pad id counts as a token from here on, so n is one more than the caller's length, and an
    // empty input still yields one token.
    ids.push_back(static_cast<std::int32_t>(StyleTTS2Constants::padId));
    ids.insert(ids.end(), callerIds.begin(), callerIds.end());
    const std::size_t n = ids.size();
    // A bucket smaller than n means that no bucket fits. Refusing it here also protects the
    // unbounded copy of ids in runTextPredictor.
    const std::int64_t textBucket = StyleTTS2ModelStore::textPredictorBucket(static_cast<std::int64_t>(n));
    if (textBucket < static_cast<std::int64_t>(n))
        throw StyleTTS2Error::processingFailed("input length " + std::to_string(n) +
                                               " exceeds largest text_predictor bucket " + std::to_string(textBucket));

    const TextPrediction prediction = runTextPredictor(ids, textBucket, voice);
    const auto durations = durationsFromLogits(prediction.predDurLog, n);
    std::int64_t frames = 0;
    for (const auto duration : durations) frames += duration;
    // The pad token and the minimum duration of 1 already keep frames above 0, so this is a
    // backstop should either rule change.
    if (durations.empty() || frames <= 0) throw StyleTTS2Error::processingFailed("predicted T_mel was 0");
    // Checked before the diffusion, so that a text with too many frames fails without paying for
    // the denoiser calls.
    const std::int64_t decoderBucket = StyleTTS2ModelStore::decoderBucket(frames);
    if (decoderBucket < frames)
        throw StyleTTS2Error::processingFailed("T_mel " + std::to_string(frames) + " exceeds largest decoder bucket " +
                                               std::to_string(decoderBucket));

    const auto noise = gaussianNoise(kRefStyle, options.randomSeed, randomBits_);
    const auto sPred = runDiffusion(noise, prediction.bertDur, n, voice, options.diffusionSteps);
    // The first half of the sampled vector is blended with the leading voice half and goes to the
    // decoder; the second half is blended with the trailing one and goes to the F0 and energy
    // model. The two must not be swapped.
    const auto ref = mixStyle(sPred.data(), voice.leadingHalf().data(), kStyle, options.alpha);
    const auto s = mixStyle(sPred.data() + kStyle, voice.trailingHalf().data(), kStyle, options.beta);

    const auto T = static_cast<std::size_t>(frames);
    const auto frameToken = frameTokenIndices(durations, frames);
    // Both matrices have one row per channel and one column per frame, each column repeating the
    // features of the token that the frame belongs to.
    std::vector<float> en(kProsody * T);
    std::vector<float> asr(kHidden * T);
    // Row by row, so the frame-major outputs are written in order.
    for (std::size_t c = 0; c < kProsody; ++c) {
        float* row = en.data() + c * T;
        // `d` is stored by token, so this also transposes it: a frame of token 2 reads index 2 ×
        // 640 + c.
        for (std::size_t t = 0; t < T; ++t) row[t] = prediction.d[static_cast<std::size_t>(frameToken[t]) * kProsody + c];
    }
    for (std::size_t c = 0; c < kHidden; ++c) {
        float* row = asr.data() + c * T;
        // t_en is already stored by channel with n tokens to a row, so the token index is used
        // directly.
        const float* channel = prediction.tEn.data() + c * n;
        for (std::size_t t = 0; t < T; ++t) row[t] = channel[frameToken[t]];
    }
    // Done after the expansion, so features lag by one frame rather than one token: frames of
    // tokens 0, 0, 1, 2, 2, 2 then carry 0, 0, 0, 1, 2, 2. Both matrices are shifted alike to stay
    // aligned.
    if (T > 1) {
        shiftFramesRight(en, kProsody, T);
        shiftFramesRight(asr, kHidden, T);
    }
    const auto [f0, energy] = runF0nEnergy(en, frames, s);
    const auto waveform = runDecoder(asr, f0, energy, ref, frames, decoderBucket);

    // The decoder runs at bucket size, so samples past 600 per real frame do not belong to the
    // text. For 100 frames 60000 samples remain, 59950 after the trim below, logged as 2.50 s.
    std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(kSamplesPerFrame) * T, waveform.size());
    // Trims only when at least one sample is left over: 51 samples become 1, while 50 stay 50.
    if (length >= static_cast<std::size_t>(kTrimmedSamples) + 1) length -= static_cast<std::size_t>(kTrimmedSamples);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(length) / 24000.0);
    logger_.info("Synthesized " + std::to_string(n) + " tokens \xE2\x86\x92 T_mel=" + std::to_string(frames) +
                 " \xE2\x86\x92 " + std::to_string(length) + " samples (" + seconds + "s)");
    return std::vector<float>(waveform.begin(), waveform.begin() + static_cast<std::ptrdiff_t>(length));
}

std::string StyleTTS2Synthesizer::synthesize(const std::vector<std::int32_t>& ids, const StyleTTS2VoiceStyle& voice,
                                             const Options& options) {
    const auto samples = synthesizeDetailed(ids, voice, options);
    return AudioWAV::data(samples, static_cast<double>(StyleTTS2Constants::sampleRate));
}

StyleTTS2Synthesizer::TextPrediction StyleTTS2Synthesizer::runTextPredictor(const std::vector<std::int32_t>& ids,
                                                                            std::int64_t bucket,
                                                                            const StyleTTS2VoiceStyle& voice) {
    // Model and token array must use the same bucket, since the array's width is the input length.
    const auto model = store_->textPredictor(bucket);
    auto tokens = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, bucket}, MLMultiArrayDataType::int32);
    std::copy(ids.begin(), ids.end(), tokens->data<std::int32_t>());
    // Kept in a local so that begin and end below come from the same object.
    const auto leading = voice.leadingHalf();
    auto style = floatArray({1, static_cast<int64_t>(kStyle)});
    std::copy(leading.begin(), leading.end(), style->data<float>());
    const auto result = model->prediction(MLDictionaryFeatureProvider({{"tokens", tokens}, {"style", style}}));
    const auto tEn = output(*result, "t_en");
    const auto d = output(*result, "d");
    const auto predDurLog = output(*result, "pred_dur_log");
    const auto bertDur = output(*result, "bert_dur");
    if (!tEn || !d || !predDurLog || !bertDur)
        throw StyleTTS2Error::processingFailed("text_predictor: missing one of t_en/d/pred_dur_log/bert_dur outputs");
    // Only the first n positions count, as the rest of the bucket holds no tokens. t_en has
    // channels on its second axis, the other three have tokens there, hence the swapped arguments.
    const std::size_t n = ids.size();
    return TextPrediction{
        readRows(*tEn, kHidden, n, "text_predictor t_en"),
        readRows(*d, n, kProsody, "text_predictor d"),
        readRows(*predDurLog, n, kDurationBins, "text_predictor pred_dur_log"),
        readRows(*bertDur, n, kBert, "text_predictor bert_dur"),
    };
}

// Runs the sampler with a denoiser that wraps the diffusion model. Embedding and voice features
// are built once and reused, and only x and sigma change between calls; the default 5 steps make 9
// predictions.
std::vector<float> StyleTTS2Synthesizer::runDiffusion(const std::vector<float>& noise, const std::vector<float>& bertDur,
                                                      std::size_t tokens, const StyleTTS2VoiceStyle& voice,
                                                      std::int64_t steps) {
    const auto model = store_->diffusionStep();
    const auto bucket = static_cast<int64_t>(StyleTTS2Constants::diffusionTokenBucket);
    auto embedding = floatArray({1, bucket, static_cast<int64_t>(kBert)});
    // Tokens beyond the fixed bucket are left out of the embedding instead of causing an error, so
    // a long text conditions the style by its beginning only.
    std::copy_n(bertDur.data(), std::min<std::size_t>(tokens, static_cast<std::size_t>(bucket)) * kBert,
                embedding->data<float>());
    const auto features = filled({1, static_cast<int64_t>(kRefStyle)}, voice.concatenated().data(), kRefStyle);
    // Capturing by reference is valid because sample finishes calling the denoiser before this
    // method returns.
    const auto denoiser = [&](const std::vector<float>& x, float sigma) {
        const auto xNoisy = filled({1, 1, static_cast<int64_t>(kRefStyle)}, x.data(), kRefStyle);
        const auto sigmaArray = filled({1}, &sigma, 1);
        const auto result = model->prediction(MLDictionaryFeatureProvider(
            {{"x_noisy", xNoisy}, {"sigma", sigmaArray}, {"embedding", embedding}, {"features", features}}));
        const auto denoised = output(*result, "denoised");
        if (!denoised) throw StyleTTS2Error::processingFailed("diffusion_step: missing denoised output");
        // readFloats only caps the length, so a short output has to be caught separately.
        if (denoised->count() < static_cast<int64_t>(kRefStyle))
            throw StyleTTS2Error::processingFailed("diffusion_step: denoised output has " +
                                                   std::to_string(denoised->count()) + " values, expected 256");
        return readFloats(*denoised, kRefStyle);
    };
    return StyleTTS2Sampler::sample(steps, noise, denoiser);
}

std::pair<std::vector<float>, std::vector<float>> StyleTTS2Synthesizer::runF0nEnergy(const std::vector<float>& en,
                                                                                     std::int64_t frames,
                                                                                     const std::vector<float>& s) {
    const auto model = store_->f0nEnergy();
    // The input width is the last decoder bucket whatever the frame count, unlike the decoder,
    // whose width follows the chosen bucket. `frames` must not exceed it.
    const std::int64_t width = StyleTTS2Constants::decoderBuckets.back();
    auto enArray = floatArray({1, static_cast<int64_t>(kProsody), width});
    float* dst = enArray->data<float>();
    const auto T = static_cast<std::size_t>(frames);
    // Source rows lie T apart and target rows `width` apart, so each is copied separately. With T
    // = 3 and width 5, row 1 moves from offset 3 to offset 5.
    for (std::size_t c = 0; c < kProsody; ++c)
        std::copy_n(en.data() + c * T, T, dst + c * static_cast<std::size_t>(width));
    const auto sArray = filled({1, static_cast<int64_t>(kStyle)}, s.data(), kStyle);
    const auto result = model->prediction(MLDictionaryFeatureProvider({{"en", enArray}, {"s", sArray}}));
    const auto f0 = output(*result, "F0");
    const auto energy = output(*result, "N");
    if (!f0 || !energy) throw StyleTTS2Error::processingFailed("f0n_energy: missing F0/N output");
    // The curves carry two values per frame, so 100 frames keep at most 200 and drop the remainder
    // of the fixed width. A shorter output is passed on as it is.
    return {readFloats(*f0, 2 * T), readFloats(*energy, 2 * T)};
}

std::vector<float> StyleTTS2Synthesizer::runDecoder(const std::vector<float>& asr, const std::vector<float>& f0,
                                                    const std::vector<float>& energy, const std::vector<float>& ref,
                                                    std::int64_t frames, std::int64_t bucket) {
    // `bucket` must be the one chosen for `frames`, because it selects the model and also sets the
    // widths of the asr and curve arrays.
    const auto model = store_->decoder(bucket);
    auto asrArray = floatArray({1, static_cast<int64_t>(kHidden), bucket});
    float* dst = asrArray->data<float>();
    const auto T = static_cast<std::size_t>(frames);
    for (std::size_t c = 0; c < kHidden; ++c)
        std::copy_n(asr.data() + c * T, T, dst + c * static_cast<std::size_t>(bucket));
    // Room for two values per frame over the whole bucket. The minimum below keeps a longer curve
    // from overrunning the array, and a shorter one fills only its beginning.
    const auto curveLength = static_cast<std::size_t>(2 * bucket);
    const auto f0Array = filled({1, 2 * bucket}, f0.data(), std::min(f0.size(), curveLength));
    const auto energyArray = filled({1, 2 * bucket}, energy.data(), std::min(energy.size(), curveLength));
    const auto sArray = filled({1, static_cast<int64_t>(kStyle)}, ref.data(), kStyle);
    const auto result = model->prediction(MLDictionaryFeatureProvider(
        {{"asr", asrArray}, {"F0_curve", f0Array}, {"N", energyArray}, {"s", sArray}}));
    const auto waveform = output(*result, "waveform");
    if (!waveform) throw StyleTTS2Error::processingFailed("decoder: missing waveform output");
    // Read by element type: a float16 waveform copied as 32-bit floats would be noise.
    return allFloats(*waveform);
}

} // namespace sonexa
