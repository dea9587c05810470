/*
 * Runs one token sequence through seven models in a fixed chain and returns the last one's audio
 * with timings. Each stage goes through one helper that looks up the model, times the prediction
 * and turns its failure into an error naming the stage. Between stages, outputs are copied to the
 * number type the next model takes. The predicted durations leave the chain briefly: they are
 * checked and rounded on the CPU, and the resulting frame counts drive the alignment stage. The
 * styles and token ids are prepared once and reused.
 */
#include "toolkit/tts/kokoro-ane/KokoroAneSynthesizer.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "toolkit/tts/kokoro-ane/KokoroAneArrays.h"
#include "toolkit/tts/kokoro-ane/KokoroAneConstants.h"
#include "toolkit/tts/kokoro-ane/KokoroAneError.h"
#include "toolkit/tts/kokoro-ane/KokoroAneModelStore.h"

namespace sonexa {

// Returns a reference into the struct, so runStage can store a time without its own switch. It
// stays valid only as long as the timings object.
double& KokoroAneStageTimings::of(KokoroAneStage stage) {
    switch (stage) {
    case KokoroAneStage::albert: return albert;
    case KokoroAneStage::postAlbert: return postAlbert;
    case KokoroAneStage::alignment: return alignment;
    case KokoroAneStage::prosody: return prosody;
    case KokoroAneStage::noise: return noise;
    case KokoroAneStage::vocoder: return vocoder;
    case KokoroAneStage::tail: return tail;
    }
    return albert;
}

namespace KokoroAneSynthesizer {

namespace {

using namespace KokoroAneArrays;
using Inputs = std::map<std::string, ArrayPtr>;
using Result = std::shared_ptr<platform::MLFeatureProvider>;

// The model lookup sits outside the try block, so an error from the store passes through
// unchanged, while one from the prediction is rewrapped with the stage name.
Result runStage(KokoroAneStage stage, const KokoroAneModelStore& store, const Inputs& inputs,
                KokoroAneStageTimings& timings) {
    const std::shared_ptr<platform::MLModel> model = store.model(stage);
    const platform::MLDictionaryFeatureProvider provider(inputs);
    // Started after the lookup and the building of the provider, so neither counts towards the
    // stage. The steady clock is used because adjustments of the system time do not affect it.
    const auto start = std::chrono::steady_clock::now();
    Result result;
    try {
        result = model->prediction(provider);
    } catch (const std::exception& error) {
        throw KokoroAneError::predictionFailed(toString(stage), error.what());
    }
    // Written only after a successful prediction; a failing stage throws before this.
    timings.of(stage) = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// Checked before any model runs, because the arrays built later are declared with a fixed width of
// styleHalfDimension and the list must fill it exactly.
void checkStyle(std::span<const float> style, const char* name) {
    if (style.size() != static_cast<std::size_t>(KokoroAneConstants::styleHalfDimension))
        throw KokoroAneError::inputProcessingFailed(std::string(name) + " style has " + std::to_string(style.size()) +
                                                    " values (expected " +
                                                    std::to_string(KokoroAneConstants::styleHalfDimension) + ")");
}

// NaN gets a fixed spelling because the stream's own text for it can differ between platforms, for
// instance by a sign.
std::string numberText(float value) {
    if (std::isnan(value)) return "nan";
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

FrameCounts frameCounts(std::span<const float> durations) {
    FrameCounts counts;
    counts.frames.reserve(durations.size());
    for (std::size_t i = 0; i < durations.size(); ++i) {
        // A broken prediction is refused before it turns into a frame count of any size.
        const double rounded = std::round(static_cast<double>(durations[i]));
        // The comparison is made in double, which holds both 32-bit limits exactly; a float would
        // round the upper one to 2147483648 and let that value through. NaN and infinity fail the
        // first test. The cast below depends on this check, since converting an out-of-range value
        // to an integer is undefined.
        if (!std::isfinite(rounded) || rounded > std::numeric_limits<std::int32_t>::max() ||
            rounded < std::numeric_limits<std::int32_t>::min())
            throw KokoroAneError::unexpectedOutputShape(toString(KokoroAneStage::postAlbert),
                                                        "finite durations within 32-bit integers",
                                                        "duration " + numberText(durations[i]) + " at index " +
                                                            std::to_string(i));
        // The minimum of 1 keeps a token from vanishing from the alignment, and it also absorbs
        // negative durations.
        const auto frames = std::max<std::int32_t>(static_cast<std::int32_t>(rounded), 1);
        counts.frames.push_back(frames);
        counts.total += frames;
    }
    // The sum is 64-bit, so large 32-bit counts add up without wrapping before the cap is applied.
    // A total equal to the cap is accepted.
    if (counts.total > KokoroAneConstants::maxAcousticFrames)
        throw KokoroAneError::acousticFramesExceedCap(counts.total, KokoroAneConstants::maxAcousticFrames);
    return counts;
}

// The stages must run in this order because each takes outputs of earlier ones. An error at any
// point leaves the function at once, so there is no partial result.
KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> prosodyStyle,
                                    std::span<const float> timbreStyle, const KokoroAneModelStore& store, float speed) {
    // Refused here because the arrays below would otherwise have a zero-length token dimension.
    if (tokenIds.empty()) throw KokoroAneError::inputProcessingFailed("no token ids");
    checkStyle(prosodyStyle, "prosody");
    checkStyle(timbreStyle, "timbre");
    const auto tokens = static_cast<std::int64_t>(tokenIds.size());
    const std::int64_t half = KokoroAneConstants::styleHalfDimension;

    const ArrayPtr inputIds = makeInt32Array({1, tokens}, tokenIds);
    // The sequence is passed without padding, so each position is marked as real; 12 token ids
    // give twelve ones.
    const ArrayPtr attentionMask = makeInt32Array({1, tokens}, std::vector<std::int32_t>(tokenIds.size(), 1));
    const ArrayPtr styleS = makeFloat16Array({1, half}, prosodyStyle);
    // The same timbre values are needed in two precisions: float32 for the noise stage and float16
    // for the vocoder.
    const ArrayPtr noiseTimbre = makeFloat32Array({1, half}, timbreStyle);
    const ArrayPtr vocoderTimbre = makeFloat16Array({1, half}, timbreStyle);
    const float speedValue[] = {speed};
    const ArrayPtr speedArray = makeFloat16Array({1}, speedValue);
    KokoroAneStageTimings timings;

    const std::string albertName = toString(KokoroAneStage::albert);
    const Result albert =
        runStage(KokoroAneStage::albert, store, {{"input_ids", inputIds}, {"attention_mask", attentionMask}}, timings);
    const ArrayPtr bertDur = copyToFloat16(*outputArray(*albert, "bert_dur", albertName));

    const std::string postAlbertName = toString(KokoroAneStage::postAlbert);
    const Result postAlbert = runStage(KokoroAneStage::postAlbert, store,
                                       {{"bert_dur", bertDur},
                                        {"input_ids", inputIds},
                                        {"style_s", styleS},
                                        {"speed", speedArray},
                                        {"attention_mask", attentionMask}},
                                       timings);
    // Checking happens before the other outputs are copied, so a sequence that is too long stops
    // here and the remaining five stages never run.
    const FrameCounts frames = frameCounts(readFloats(*outputArray(*postAlbert, "duration", postAlbertName)));
    // The second dimension is the number of durations the model returned, not the token count
    // given to this function.
    const ArrayPtr predDur = makeInt32Array({1, static_cast<std::int64_t>(frames.frames.size())}, frames.frames);
    const ArrayPtr d = copyToFloat16(*outputArray(*postAlbert, "d", postAlbertName));
    const ArrayPtr tEn = copyToFloat16(*outputArray(*postAlbert, "t_en", postAlbertName));

    const std::string alignmentName = toString(KokoroAneStage::alignment);
    const Result alignment =
        runStage(KokoroAneStage::alignment, store, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, timings);
    const ArrayPtr en = copyToFloat16(*outputArray(*alignment, "en", alignmentName));
    const ArrayPtr asr = copyToFloat16(*outputArray(*alignment, "asr", alignmentName));

    const std::string prosodyName = toString(KokoroAneStage::prosody);
    const Result prosody = runStage(KokoroAneStage::prosody, store, {{"en", en}, {"style_s", styleS}}, timings);
    // Kept as the model returned it, because two stages need it in different types. Both copies
    // are made from this array, so the vocoder's float16 values do not pass through the noise
    // stage's float32 copy.
    const ArrayPtr f0 = outputArray(*prosody, "F0", prosodyName);
    const ArrayPtr n = outputArray(*prosody, "N", prosodyName);
    const ArrayPtr noiseF0 = copyToFloat32(*f0);

    const std::string noiseName = toString(KokoroAneStage::noise);
    const Result noise =
        runStage(KokoroAneStage::noise, store, {{"F0_curve", noiseF0}, {"style_timbre", noiseTimbre}}, timings);
    const ArrayPtr vocoderF0 = copyToFloat16(*f0);
    const ArrayPtr nPred = copyToFloat16(*n);
    const ArrayPtr source0 = copyToFloat16(*outputArray(*noise, "x_source_0", noiseName));
    const ArrayPtr source1 = copyToFloat16(*outputArray(*noise, "x_source_1", noiseName));

    const std::string vocoderName = toString(KokoroAneStage::vocoder);
    const Result vocoder = runStage(KokoroAneStage::vocoder, store,
                                    {{"asr", asr},
                                     {"F0_curve", vocoderF0},
                                     {"N_pred", nPred},
                                     {"x_source_0", source0},
                                     {"x_source_1", source1},
                                     {"style_timbre", vocoderTimbre}},
                                    timings);
    // The tail takes float32, so the vocoder's output is widened here, unlike the float16 copies
    // between the earlier stages.
    const ArrayPtr xPre = copyToFloat32(*outputArray(*vocoder, "x_pre", vocoderName));

    const Result tail = runStage(KokoroAneStage::tail, store, {{"x_pre", xPre}}, timings);

    KokoroAneSynthesisResult result;
    result.samples = readFloats(*outputArray(*tail, "audio", toString(KokoroAneStage::tail)));
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = tokens;
    // Counted from the rounded durations, not derived from the length of the audio.
    result.acousticFrames = frames.total;
    result.timings = timings;
    return result;
}

} // namespace KokoroAneSynthesizer
} // namespace sonexa
