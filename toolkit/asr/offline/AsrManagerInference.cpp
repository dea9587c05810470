// The inference pass of the offline recogniser: routing, one model pass, decoder dispatch by
// model family, and the streaming window with its overlap removal.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "toolkit/asr/offline/AsrManager.h"
#include "toolkit/asr/offline/ChunkProcessor.h"
#include "toolkit/asr/offline/TdtDecoderV3.h"
#include "toolkit/asr/streaming/SequenceMatch.h"
#include "toolkit/shared/audio/AudioSampleSource.h"
#include "toolkit/shared/ml/ASRConstants.h"
#include "toolkit/shared/ml/ASRError.h"
#include "toolkit/shared/text/CheckedConversion.h"

namespace sonexa {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Runs audio through the installed models and returns either a finished result or a window's
// tokens. Whole recordings enter at transcribeWithState, which hands long input to the chunk
// processor and pads the rest into one pass. Stream windows enter at transcribeStreamingChunk,
// which uses the same pass and then cuts tokens already present in the earlier output. The pass
// itself is executeMLInference: preprocessor, optional encoder, then tdtDecodeWithTimings, which
// picks decoder settings by model version. Decoder state travels by reference through all of them,
// while models are looked up again at each step.
constexpr std::int64_t exactOverlapSearch = 12;
// Bounds how many of the latest previous tokens the fuzzy search looks at. The exact comparison is
// tighter: at most the last 12 previous tokens against the first 12 new ones.
constexpr std::int64_t fuzzyOverlapSearch = 15;

// Rounds up, so a partly filled frame still counts: 1280 samples give 1 frame, 1281 give 2, and 0
// gives 0.
std::int64_t framesCovering(std::int64_t samples) {
    return checkedTruncate<std::int64_t>(std::ceil(static_cast<double>(samples) / 1280.0), "encoder frame count");
}

std::string joinedSortedNames(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Decides whether one repeated token at a window boundary is enough to be dropped as a duplicate;
// ordinary tokens need a longer match.
bool isSpecialTokenId(std::int64_t token) {
    const auto& ids = ASRConstants::specialTokenIds;
    return std::find(ids.begin(), ids.end(), token) != ids.end();
}

} // namespace

ASRResult AsrManager::transcribeWithState(std::vector<float> samples, TdtDecoderState& decoderState,
                                          const std::optional<Language>& language, std::stop_token stop) {
    // Tested before the length, so missing models are reported even when the audio is too short as
    // well. This is only an early exit: the later steps test again, because the models can be
    // dropped while the pass runs.
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < minimumSamples()) throw ASRError::invalidAudioData();
    const auto started = std::chrono::steady_clock::now();

    // Exactly 240000 samples still fit one pass. The count is taken before this branch because the
    // samples are moved into the source here and the vector must not be read afterwards.
    if (count > maxModelSamples) {
        const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), count,
                                       AppLogger("ChunkProcessor"), chunkOverlapSeconds, chunkMelContextSamples);
        return processor.process(*this, started, progressReporter(), language, std::move(stop));
    }

    const auto [validLength, inputLength] = singlePassLengths(count);
    // Appends silence only. The zeros up to validLength are declared as audio to complete the last
    // frame; those after it are just filler for the input size.
    samples.resize(static_cast<std::size_t>(inputLength), 0.0f);

    // The input is the whole recording, so there is no left context, no frame offset, and this
    // pass is also the last one. The frame count is left empty and gets derived from validLength.
    const PassResult pass = executeMLInference(samples, validLength, std::nullopt, decoderState, 0, true, 0, language,
                                               std::move(stop));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const TdtHypothesis& h = pass.hypothesis;
    // Passes the unpadded count, so the reported duration is that of the caller's audio and not of
    // the padded input.
    return processTranscriptionResult(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations, count, seconds);
}

// Feeds each stage's output to the next and ends with the decoder, which updates the caller's
// state. A failed or cancelled pass throws and returns no partial hypothesis.
AsrManager::PassResult AsrManager::executeMLInference(const std::vector<float>& paddedAudio,
                                                      std::optional<std::int64_t> validLength,
                                                      std::optional<std::int64_t> actualAudioFrames,
                                                      TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                                      bool isLastChunk, std::int64_t globalFrameOffset,
                                                      const std::optional<Language>& language, std::stop_token stop) {
    const PreprocessorInput input = preparePreprocessorInput(paddedAudio, validLength);
    // The input array is borrowed from the shared cache, so both ways out have to hand it back:
    // the normal return below, and the catch block for model errors, invalid output and
    // cancellation. Any new exit from this block must do the same.
    try {
        // The models are read when each step starts, so a cleanup in between is seen by the next step.
        const auto preprocessor = installed().preprocessor;
        if (!preprocessor) throw ASRError::notInitialized();
        // The token is polled between model calls because prediction does not receive it; a stop
        // requested during a call takes effect once that call has finished. The decoder gets the
        // token itself.
        if (stop.stop_requested()) throw DecodingCancelled();
        std::shared_ptr<platform::MLFeatureProvider> frames = preprocessor->prediction(*input.provider, predictionOptions_);
        // Without an encoder, `frames` stays the preprocessor's output, which then has to contain
        // "encoder" and "encoder_length" itself. The checks below therefore apply to whichever
        // model ran last.
        if (const auto encoder = installed().encoder) {
            const auto encoderInput = prepareEncoderInput(*encoder, frames, *input.provider);
            if (stop.stop_requested()) throw DecodingCancelled();
            frames = encoder->prediction(*encoderInput, predictionOptions_);
        }
        const auto encoderOutput = frames->featureValue("encoder");
        if (!encoderOutput || !encoderOutput->multiArrayValue())
            throw ASRError::processingFailed("Invalid encoder output");
        const auto encoderLength = frames->featureValue("encoder_length");
        // An empty array is rejected here because the length is read from its first element next.
        if (!encoderLength || !encoderLength->multiArrayValue() || encoderLength->multiArrayValue()->count() < 1)
            throw ASRError::processingFailed("Invalid encoder output length");
        const auto sequenceLength = checkedTruncate<std::int64_t>(
            encoderLength->multiArrayValue()->value(std::int64_t{0}), "encoder sequence length");
        // A frame count given by the caller wins. Otherwise it comes from the valid samples and
        // not from the padded size: 101120 valid samples in a 240000-sample input give 79 frames,
        // where the full input would give 188.
        const std::int64_t frameCount =
            actualAudioFrames.value_or(framesCovering(validLength.value_or(static_cast<std::int64_t>(paddedAudio.size()))));

        TdtHypothesis hypothesis =
            tdtDecodeWithTimings(encoderOutput->multiArrayValue(), sequenceLength, frameCount, decoderState,
                                 contextFrameAdjustment, isLastChunk, globalFrameOffset, language, std::move(stop));
        arrayCache_.returnArray(input.audioSignal);
        return {std::move(hypothesis), sequenceLength};
    } catch (...) {
        arrayCache_.returnArray(input.audioSignal);
        throw;
    }
}

AsrManager::PreprocessorInput AsrManager::preparePreprocessorInput(const std::vector<float>& paddedAudio,
                                                                   std::optional<std::int64_t> validLength) const {
    const auto count = static_cast<std::int64_t>(paddedAudio.size());
    auto audio = arrayCache_.getArray({1, count}, MLMultiArrayDataType::float32);
    // The copy fills the whole [1, count] array, so nothing a reused array held before can reach
    // the model.
    std::memcpy(audio->dataPointer(), paddedAudio.data(), static_cast<std::size_t>(count) * sizeof(float));
    auto length = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
    const std::int64_t valid = validLength.value_or(count);
    // The model takes the length as int32, so the range is tested before the narrowing cast, which
    // would otherwise change a larger value silently.
    if (valid < 0 || valid > std::numeric_limits<std::int32_t>::max())
        throw ASRError::processingFailed("Audio length out of range: " + std::to_string(valid));
    length->data<std::int32_t>()[0] = static_cast<std::int32_t>(valid);
    return {makeFeatureProvider({{"audio_signal", audio}, {"audio_length", length}}), audio};
}

// Matches features to the encoder by the names it declares, so models with different input sets
// work without special cases. For example, an encoder that asks for "audio_length" gets it from
// the preprocessor's inputs when the preprocessor does not output it.
std::shared_ptr<platform::MLFeatureProvider> AsrManager::prepareEncoderInput(
    const platform::MLModel& encoder, const std::shared_ptr<platform::MLFeatureProvider>& preprocessorOutput,
    const platform::MLFeatureProvider& fallback) {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    const std::set<std::string> available = preprocessorOutput->featureNames();
    const bool complete = std::all_of(inputs.begin(), inputs.end(),
                                      [&](const auto& entry) { return available.count(entry.first) > 0; });
    // The preprocessor's output is passed on as it is when it covers every declared name;
    // additional features in it do not prevent this.
    if (complete) return preprocessorOutput;
    std::map<std::string, platform::MLFeatureValue> values;
    for (const auto& [name, description] : inputs) {
        // The preprocessor's output has priority, so a name present on both sides takes the
        // processed value and not the original input.
        if (auto value = preprocessorOutput->featureValue(name)) {
            values.emplace(name, *value);
        } else if (auto backup = fallback.featureValue(name)) {
            values.emplace(name, *backup);
        } else {
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             joinedSortedNames(available) + ", " + "fallback inputs: " +
                                             joinedSortedNames(fallback.featureNames()));
        }
    }
    return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(values));
}

std::shared_ptr<platform::MLDictionaryFeatureProvider> AsrManager::makeFeatureProvider(
    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>& features) {
    std::map<std::string, platform::MLFeatureValue> values;
    for (const auto& [name, array] : features) {
        // emplace leaves an existing key untouched, so the erase is what lets a later pair win. It
        // also makes a null array remove a value added earlier.
        values.erase(name);
        if (array) values.emplace(name, platform::MLFeatureValue(array));
    }
    return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(values));
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                               std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                               TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                               bool isLastChunk, std::int64_t globalFrameOffset,
                                               const std::optional<Language>& language, std::stop_token stop) {
    // One snapshot supplies the version, decoder and joint, so they stay consistent and alive for
    // the whole decode even if another model set is installed meanwhile.
    const Installed now = installed();
    if (!now.asrModels || !now.decoder || !now.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = now.asrModels->version;
    if (version == AsrModelVersion::ctcZhCn)
        throw ASRError::processingFailed(
            "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");

    TdtConfig tdt = config_.tdtConfig();
    // The blank id and the encoder's hidden size follow from the installed version and override
    // the configured values. The configuration is copied for this, so config_ stays unchanged.
    tdt.blankId = AsrModelVersions::blankId(version);
    const ASRConfig settings(config_.sampleRate(), tdt, AsrModelVersions::encoderHiddenSize(version),
                             config_.parallelChunkConcurrency(), config_.streamingEnabled(),
                             config_.streamingThreshold());
    TdtDecoderV3 decoder(settings);
    if (version == AsrModelVersion::v3) {
        // Holding the shared pointer here keeps the vocabulary alive while the decoder works with
        // the raw pointer, even if it is replaced during decoding.
        const auto pieces = vocabulary();
        return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *now.decoder,
                                         *now.joint, decoderState, contextFrameAdjustment, isLastChunk,
                                         globalFrameOffset, language, pieces.get(), std::move(stop));
    }
    // For versions other than v3 a language hint is no error: it is logged, and the decoder below
    // runs with neither language nor vocabulary.
    if (language) {
        if (version == AsrModelVersion::tdtJa)
            logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                          "only; Japanese output is always kept.");
        else
            logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                          toString(version) + ".");
    }
    return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *now.decoder, *now.joint,
                                     decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset,
                                     std::nullopt, nullptr, std::move(stop));
}

// 100000 samples need 78.125 frames, so 79 frames or 101120 samples become valid and the input is
// 240000 long. From 239361 samples on, rounding up would give 188 frames or 240640 samples, more
// than one pass takes, so the count itself stays the valid length.
std::pair<std::int64_t, std::int64_t> AsrManager::singlePassLengths(std::int64_t count) {
    std::int64_t validLength = count;
    const std::int64_t padded = (count + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame * samplesPerEncoderFrame;
    if (padded > count && padded <= maxModelSamples) validLength = padded;
    return {validLength, std::max(validLength, maxModelSamples)};
}

std::pair<std::vector<float>, std::int64_t> AsrManager::padToEncoderFrames(std::vector<float> samples,
                                                                           bool isFirstWindow) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (isFirstWindow) {
        const std::int64_t frames = (count + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame;
        // A window of 16000 samples is 12.5 frames and grows to 13, or 16640 samples. Input that
        // already ends on a frame boundary, or that would need 188 frames, is returned unchanged
        // with its own count.
        if (frames * samplesPerEncoderFrame > count && frames < 188) {
            samples.resize(static_cast<std::size_t>(frames * samplesPerEncoderFrame), 0.0f);
            return {std::move(samples), frames * samplesPerEncoderFrame};
        }
    }
    return {std::move(samples), count};
}

AsrManager::StreamingChunkResult AsrManager::transcribeStreamingChunk(std::vector<float> samples,
                                                                     TdtDecoderState& decoderState,
                                                                     const std::vector<std::int64_t>& previousTokens,
                                                                     bool isLastChunk,
                                                                     const std::optional<Language>& language,
                                                                     std::stop_token stop,
                                                                     std::int64_t contextFrameAdjustment) {
    // "First" means that no previous tokens were given, so a window following only silent ones is
    // padded to whole frames as well.
    auto [padded, validLength] = padToEncoderFrames(std::move(samples), previousTokens.empty());
    // Fills the model's input size without touching validLength, which still marks where the
    // window's audio ends.
    if (static_cast<std::int64_t>(padded.size()) < maxModelSamples) padded.resize(maxModelSamples, 0.0f);
    const PassResult pass = executeMLInference(padded, validLength, std::nullopt, decoderState, contextFrameAdjustment,
                                               isLastChunk, 0, language, std::move(stop));
    StreamingChunkResult result{pass.hypothesis.ySequence, pass.hypothesis.timestamps,
                                pass.hypothesis.tokenConfidences, pass.encoderSequenceLength};
    if (!previousTokens.empty() && !result.tokenIds.empty()) {
        auto [kept, removed] = mergeChunkTokens(previousTokens, result.tokenIds, exactOverlapSearch);
        // Timestamps and confidences run parallel to the tokens, so the same number of leading
        // entries has to go, or each remaining token would carry the values of another.
        if (removed >= 1) {
            const auto drop = static_cast<std::ptrdiff_t>(
                std::min<std::int64_t>(removed, static_cast<std::int64_t>(result.timestamps.size())));
            result.timestamps.erase(result.timestamps.begin(), result.timestamps.begin() + drop);
            result.confidences.erase(result.confidences.begin(), result.confidences.begin() + drop);
        }
        result.tokenIds = std::move(kept);
    }
    return result;
}

// Tries three kinds of repeat in order: a single special token at the seam, an exact suffix-prefix
// match, then a fuzzy match. With previous tokens 5, 9, 7 and new tokens 9, 7, 3, the exact step
// removes 2 and keeps 3. The returned count is always measured from the front of the original
// `tokens`, which is what callers need to trim parallel lists.
std::pair<std::vector<std::int64_t>, std::int64_t> AsrManager::mergeChunkTokens(
    const std::vector<std::int64_t>& previousTokens, const std::vector<std::int64_t>& tokens,
    std::int64_t maxOverlap) const {
    std::vector<std::int64_t> kept = tokens;
    std::int64_t removed = 0;
    if (!previousTokens.empty() && !kept.empty() && kept.front() == previousTokens.back() &&
        isSpecialTokenId(kept.front())) {
        kept.erase(kept.begin());
        removed = 1;
    }
    const auto previousCount = static_cast<std::int64_t>(previousTokens.size());
    const std::int64_t a = std::min(previousCount, maxOverlap);
    const std::int64_t b = std::min(static_cast<std::int64_t>(kept.size()), maxOverlap);
    if (a >= 2 && b >= 2) {
        // Longest first, so the whole repeat is removed and not just a part of it. It stops at 2
        // because one equal ordinary token may be a real repetition in the speech. A hit returns
        // at once and skips the fuzzy search.
        for (std::int64_t k = std::min(a, b); k >= 2; --k) {
            if (std::equal(previousTokens.end() - k, previousTokens.end(), kept.begin())) {
                logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(k));
                kept.erase(kept.begin(), kept.begin() + k);
                return {std::move(kept), removed + k};
            }
        }
    }
    const std::int64_t limit = config_.tdtConfig().boundarySearchFrames;
    if (const auto match = SequenceMatch::findSequenceOverlap(previousTokens, kept,
                                                              std::min(previousCount, fuzzyOverlapSearch), limit)) {
        // Everything before the match goes too: a match of length 3 starting at index 2 removes
        // the first 5 tokens. If a special token was dropped earlier, the total becomes 6.
        const std::int64_t cut = match->rightStartIndex + match->length;
        logger_.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                      " at currStart=" + std::to_string(match->rightStartIndex) +
                      " (boundarySearch=" + std::to_string(limit) + ")");
        kept.erase(kept.begin(), kept.begin() + cut);
        removed += cut;
    }
    return {std::move(kept), removed};
}

} // namespace sonexa
