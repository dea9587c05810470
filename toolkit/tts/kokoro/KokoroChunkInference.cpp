/*
 * Runs the model on one chunk and returns its audio as float samples, with the seconds the
 * prediction took. tokenIds turns phoneme tokens into the ids that synthesizeChunk expects.
 * synthesizeChunk then rents input arrays from the shared pool, fills them, predicts, and asks
 * predictedFrames and keptSampleCount how much of the audio to keep. RentedArrays hands the inputs
 * back when the function leaves, and the samples are copied out, so the result holds no pooled
 * memory.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/kokoro/KokoroSynthesisContext.h"
#include "toolkit/tts/kokoro/KokoroSynthesizer.h"
#include "toolkit/tts/kokoro/KokoroSynthesizerLogger.h"
#include "toolkit/tts/kokoro/KokoroVocabulary.h"
#include "toolkit/tts/kokoro/MultiArrayPool.h"

namespace sonexa::KokoroSynthesizer {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// At 24000 samples a second the cut is 0.1 s and the limit 4.5 s. Both ends are exclusive in
// keptSampleCount, so a chunk of exactly 2400 samples is not cut down to nothing.
constexpr std::int64_t kTailCutSamples = 2400;
constexpr std::int64_t kTailCutLimit = 108000;

std::string joinedWords(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
}

// The shortest text that reads back as the same float; zero is "0.0".
std::string shortestText(float value) {
    if (value == 0) return "0.0";
    char buffer[64];
    // Nine significant digits tell any two finite floats apart, so the loop finds a match by then
    // at the latest; 0.5 already stops at precision 1.
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtof(buffer, nullptr) == value) break;
    }
    std::string text = buffer;
    // A whole number such as 2 prints as "2" and becomes "2.0", while "1e+20" is left as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// One generator per thread, seeded on that thread's first call, so chunks synthesised in parallel
// need no lock here.
std::mt19937& systemRandom() {
    thread_local std::mt19937 generator(std::random_device{}());
    return generator;
}

// Returns what a chunk rented to the pool on every path once the prediction was attempted.
struct RentedArrays {
    MultiArrayPool::Array style, ids, mask, phases, noise;
    bool returnToPool = false;
    // Runs after the feature map and the provider are gone, because synthesizeChunk declares them
    // later than its RentedArrays. The flag given to recycle is the one each array was rented
    // with, true for the phases alone. Noise is tested because some models take none; the other
    // four are set by the time returnToPool is.
    ~RentedArrays() {
        if (!returnToPool) return;
        MultiArrayPool& pool = multiArrayPool();
        if (noise) pool.recycle(std::move(noise), false);
        pool.recycle(std::move(phases), true);
        pool.recycle(std::move(mask), false);
        pool.recycle(std::move(ids), false);
        pool.recycle(std::move(style), false);
    }
};

} // namespace

// At 24000 samples a second these are 5 s and 15 s of noise, the middle dimension of the
// source_noise array.
std::int64_t noiseSamples(Variant variant) { return variant == Variant::fiveSecond ? 120000 : 360000; }

// Puts id 0 at both ends, so the result has at least two ids even for no tokens. An unknown token
// is logged and dropped without a placeholder: three tokens with one unknown give four ids.
std::vector<std::int32_t> tokenIds(const std::vector<std::string>& tokens, const VocabularyTable& vocabulary) {
    std::vector<std::int32_t> ids;
    ids.reserve(tokens.size() + 2);
    ids.push_back(0);
    for (const auto& token : tokens) {
        const auto found = vocabulary.find(token);
        if (found == vocabulary.end()) {
            logger().warning("Missing phoneme in vocab: '" + token + "'");
            continue;
        }
        ids.push_back(found->second);
    }
    ids.push_back(0);
    return ids;
}

std::vector<std::int32_t> tokenIds(const std::vector<std::string>& tokens) {
    return tokenIds(tokens, KokoroVocabulary::shared().getVocabulary());
}

// Writes all targetTokens elements of both arrays, so nothing left from an earlier use of a pooled
// array reaches the model. Five ids with a target of 8 give the five ids and three zeros, with the
// mask 1 1 1 1 1 0 0 0. The mask is what separates padding from the real boundary id, which is 0
// too. Both arrays must be int32 and hold at least targetTokens elements.
void fillTokenInputs(const std::vector<std::int32_t>& ids, std::int64_t targetTokens, MLMultiArray& inputIds,
                     MLMultiArray& attentionMask) {
    auto* idData = inputIds.data<std::int32_t>();
    auto* maskData = attentionMask.data<std::int32_t>();
    const auto count = static_cast<std::int64_t>(ids.size());
    const std::int64_t kept = std::min(count, targetTokens);
    std::fill(idData, idData + targetTokens, 0);
    std::copy(ids.begin(), ids.begin() + kept, idData);
    std::fill(maskData, maskData + targetTokens, 0);
    std::fill(maskData, maskData + kept, 1);
}

void fillSourceNoise(MLMultiArray& noise, std::mt19937& random) {
    // There are 2^24 + 1 steps, so both ends, -1 and 1, can be drawn.
    constexpr std::uint64_t range = (1ull << 24) + 1;
    const std::int64_t count = noise.count();
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto& value : values) {
        std::uint64_t r;
        for (;;) {
            const std::uint64_t product = static_cast<std::uint64_t>(random()) * range;
            // The high half of the product is the draw, and the low half decides whether it
            // counts. 2^32 divided by the range leaves 0xFFFF01, so products with a low half below
            // that are drawn again; without this some steps would come up slightly more often than
            // others.
            if (static_cast<std::uint32_t>(product) > 0xFFFF00u) {
                r = product >> 32;
                break;
            }
        }
        // Maps 0 to -1, 8388608 to 0 and 16777216 to 1.
        value = -1.0f + 2.0f * static_cast<float>(r) / 16777216.0f;
    }
    // One converting pass into the half-precision buffer.
    noise.copyElementsFrom(values.data(), MLMultiArrayDataType::float32);
}

// Returns the plain sum, not the sample count. An empty array gives 0, which keptSampleCount then
// ignores.
std::optional<double> predictedFrames(const MLMultiArray& durations) {
    double sum = 0;
    for (std::int64_t i = 0; i < durations.count(); ++i) sum += static_cast<float>(durations.value(i));
    const double samples = std::round(sum * 600.0);
    // keptSampleCount converts this product to a 64-bit integer, which is undefined for
    // not-a-number, infinity or values out of range, so such sums are turned away here.
    if (!std::isfinite(samples) || std::fabs(samples) >= 9.0e18) {
        logger().warning("Ignoring unusable pred_dur sum " + shortestText(static_cast<float>(sum)));
        return std::nullopt;
    }
    return sum;
}

// The prediction can shorten the audio but never lengthen it, and one that rounds below 1 sample
// is ignored. For example, 120000 samples with 100 predicted frames are bounded to 60000, and the
// five-second variant then drops 2400 more, leaving 57600. Audio with at least one sample keeps at
// least one.
std::int64_t keptSampleCount(std::int64_t audioCount, std::optional<double> frames, Variant variant) {
    std::int64_t kept = audioCount;
    if (frames) {
        const auto bound = static_cast<std::int64_t>(std::round(*frames * 600.0));
        if (bound >= 1) kept = std::min(kept, bound);
    }
    if (variant == Variant::fiveSecond && kept > kTailCutSamples && kept < kTailCutLimit) kept -= kTailCutSamples;
    return kept;
}

std::pair<std::vector<float>, double> synthesizeChunk(const TextChunk& chunk, const std::vector<std::int32_t>& ids,
                                                      Variant variant, std::int64_t targetTokens,
                                                      const std::vector<float>& vector) {
    // The chunk itself is used only in messages; the model sees just the ids and the vector.
    if (ids.empty()) throw TTSError::processingFailed("No input IDs generated for chunk: " + joinedWords(chunk.words));
    const auto modelHandle = model(variant);
    MultiArrayPool& pool = multiArrayPool();
    RentedArrays arrays;
    const auto width = static_cast<std::int64_t>(vector.size());
    arrays.style = pool.rent({1, width}, MLMultiArrayDataType::float32, false);
    std::copy(vector.begin(), vector.end(), arrays.style->data<float>());

    const auto count = static_cast<std::int64_t>(ids.size());
    if (targetTokens < count)
        logger().warning("input_ids length (" + std::to_string(count) + ") exceeds targetTokens=" +
                         std::to_string(targetTokens) + " for chunk '" + chunk.text + "' — truncating");
    else if (count < targetTokens)
        logger().debug("input_ids length (" + std::to_string(count) + ") below targetTokens=" +
                       std::to_string(targetTokens) + " for chunk '" + chunk.text + "' — padding with zeros");
    arrays.ids = pool.rent({1, targetTokens}, MLMultiArrayDataType::int32, false);
    arrays.mask = pool.rent({1, targetTokens}, MLMultiArrayDataType::int32, false);
    arrays.phases = pool.rent({1, 9}, MLMultiArrayDataType::float32, true);
    const auto& inputs = modelHandle->modelDescription().inputDescriptionsByName;
    // The noise is rented and filled only for a model that declares this input.
    if (inputs.count("source_noise")) {
        arrays.noise = pool.rent({1, noiseSamples(variant), 9}, MLMultiArrayDataType::float16, false);
        fillSourceNoise(*arrays.noise, systemRandom());
    }
    fillTokenInputs(ids, targetTokens, *arrays.ids, *arrays.mask);
    MultiArrayPool::zeroFill(*arrays.phases);

    std::map<std::string, MultiArrayPool::Array> features = {{"input_ids", arrays.ids},
                                                             {"attention_mask", arrays.mask},
                                                             {"ref_s", arrays.style},
                                                             {"random_phases", arrays.phases}};
    if (arrays.noise) features["source_noise"] = arrays.noise;
    const platform::MLDictionaryFeatureProvider provider(features);

    // Set just before the call, so the arrays go back to the pool even when the prediction throws.
    // An error before this point simply releases them.
    arrays.returnToPool = true;
    const auto started = std::chrono::steady_clock::now();
    const auto output = modelHandle->prediction(provider);
    const double predictionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const auto audioValue = output->featureValue("audio");
    const std::shared_ptr<MLMultiArray> audio = audioValue ? audioValue->multiArrayValue() : nullptr;
    if (!audio || audio->count() == 0) {
        std::string names = "[";
        bool first = true;
        for (const auto& name : output->featureNames()) {
            names += (first ? "\"" : ", \"") + name + "\"";
            first = false;
        }
        throw TTSError::processingFailed("Failed to extract 'audio' output. Features: " + names + "]");
    }
    // Stays unset when the model has no pred_dur output or its sum is unusable; the predicted
    // length then puts no bound on the audio.
    std::optional<double> frames;
    if (const auto durations = output->featureValue("pred_dur"); durations && durations->multiArrayValue())
        frames = predictedFrames(*durations->multiArrayValue());
    const std::int64_t kept = keptSampleCount(audio->count(), frames, variant);

    std::vector<float> samples(static_cast<std::size_t>(kept));
    // A direct copy is valid only for float32 elements without gaps; any other type or layout is
    // read element by element through value().
    if (audio->dataType() == MLMultiArrayDataType::float32 && audio->isContiguous()) {
        std::copy_n(audio->data<float>(), kept, samples.begin());
    } else {
        for (std::int64_t i = 0; i < kept; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>(audio->value(i));
    }
    if (!samples.empty()) {
        const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
        if (*high - *low != 0) {
            char text[96];
            std::snprintf(text, sizeof text, "Audio range: [%.4f, %.4f]", *low, *high);
            logger().info(text);
        } else {
            logger().warning("Prediction produced constant signal (min=max=" + shortestText(*low) + ").");
        }
    }
    return {std::move(samples), predictionTime};
}

} // namespace sonexa::KokoroSynthesizer
