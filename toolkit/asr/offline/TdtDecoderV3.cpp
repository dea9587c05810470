/*
 * Turns encoder frames into tokens by greedy transducer decoding: the joint network gives a token,
 * a probability and a duration for one frame, and the duration tells how many frames to skip. A
 * blank moves on without touching the prediction network, while an emitted token is fed back to it
 * and the new output cached in the caller's TdtDecoderState. That state is changed in place and
 * links successive windows, so they must be decoded in order. The final window gets extra probes
 * near its end, and then its cache and time jump are dropped.
 */
#include "toolkit/asr/offline/TdtDecoderV3.h"

#include <algorithm>
#include <cmath>

#include "toolkit/shared/ml/ANEMemoryUtils.h"
#include "toolkit/shared/ml/ASRConstants.h"
#include "toolkit/shared/ml/ASRError.h"
#include "toolkit/shared/ml/MLArrayCache.h"

namespace sonexa {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

constexpr std::int64_t predictionWidth = 640;
// Where a continuation without any carried offset resumes: the frames before it repeat the
// previous window's context.
constexpr std::int64_t defaultContinuationFrame = 25;

// NaN and infinity become 0, because std::clamp would pass NaN through and one such value would
// spoil the summed score. A value of 1.2 becomes 1.
float limitedConfidence(float probability) {
    return std::isfinite(probability) ? std::clamp(probability, 0.0f, 1.0f) : 0.0f;
}

bool isSpecialToken(std::int64_t token) {
    const auto& ids = ASRConstants::specialTokenIds;
    return std::find(ids.begin(), ids.end(), token) != ids.end();
}

std::shared_ptr<MLMultiArray> decoderOutputOf(const platform::MLFeatureProvider& output) {
    const auto value = output.featureValue("decoder");
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed("Invalid decoder output");
    return value->multiArrayValue();
}

// Removes the marker wherever it occurs and copies other bytes unchanged. Comparing bytes is
// enough: in UTF-8 the lead byte 0xE2 cannot occur inside another character. A piece that is only
// a marker gives an empty string.
std::string withoutWordMarkers(const std::string& piece) {
    static const std::string marker = "\xE2\x96\x81"; // U+2581
    std::string out;
    for (std::size_t i = 0; i < piece.size();) {
        if (piece.compare(i, marker.size(), marker) == 0) {
            i += marker.size();
        } else {
            out += piece[i++];
        }
    }
    return out;
}

} // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

// The joint network returns an index, not a frame count: with bins {0, 2, 4}, bin 1 means 2 frames
// and bin 3 throws instead of reading past the table.
std::int64_t TdtDecoderV3::durationFromBin(std::int64_t bin, const std::vector<std::int64_t>& durationBins) {
    if (bin < 0 || bin >= static_cast<std::int64_t>(durationBins.size()))
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
    return durationBins[static_cast<std::size_t>(bin)];
}

// Swaps a token whose text does not fit the language's script for a candidate from the top-K
// lists. Token and confidence change together, or both stay when no candidate is found. The
// caller's duration still comes from the original joint decision.
void TdtDecoderV3::applyLanguageFilter(std::int64_t& token, float& confidence,
                                       const std::optional<std::vector<std::int64_t>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       const std::optional<Language>& language, const AsrVocabulary* vocabulary,
                                       std::int64_t blankId) {
    if (token == blankId || !language || !vocabulary || vocabulary->empty() || !topKIds || !topKLogits ||
        topKIds->empty())
        return;
    const auto found = vocabulary->find(token);
    if (found == vocabulary->end()) return;
    const std::string rest = withoutWordMarkers(found->second);
    // A bare word marker has no letters to judge, so it passes for either script.
    if (rest.empty()) return;
    const bool cyrillic = script(*language) == Script::cyrillic;
    const bool fits = cyrillic ? !hasNonCyrillicCharacters(rest) : !hasNonLatinCharacters(rest);
    if (fits) return;
    if (const auto pick = selectTopKTokenForScript(*topKIds, *topKLogits, *vocabulary, cyrillic)) {
        token = pick->first;
        confidence = limitedConfidence(pick->second);
    }
}

TdtHypothesis TdtDecoderV3::makeAndDecode(const ASRConfig& config, const std::shared_ptr<MLMultiArray>& encoderOutput,
                                          std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                          const platform::MLModel& decoderModel, const platform::MLModel& jointModel,
                                          TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                          bool isLastChunk, std::int64_t globalFrameOffset, std::stop_token stop) {
    // This route passes neither language nor vocabulary, so no top-K lists are requested and the
    // script filter does nothing.
    TdtDecoderV3 decoder(config);
    return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, decoderModel, jointModel,
                                     decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset,
                                     std::nullopt, nullptr, std::move(stop));
}

// Decodes one window from the carried state. The main loop walks the frames, the tail loop probes
// the end of the last window, and the closing lines store what the next call needs. Returned
// timestamps include globalFrameOffset, while frame numbers inside the method are local to the
// window.
TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                              const platform::MLModel& decoderModel, const platform::MLModel& jointModel,
                                              TdtDecoderState& state, std::int64_t contextFrameAdjustment,
                                              bool isLastChunk, std::int64_t globalFrameOffset,
                                              const std::optional<Language>& language, const AsrVocabulary* vocabulary,
                                              std::stop_token stop) {
    const TdtConfig& tdt = config_.tdtConfig();
    const std::int64_t blank = tdt.blankId;
    if (encoderSequenceLength < 2) return TdtHypothesis(state);

    const EncoderFrameView view = validateEncoderOutput(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize());

    std::int64_t start = contextFrameAdjustment;
    // A carried jump is added to the adjustment and kept at 0 or above: jump 3 with adjustment 1
    // starts at frame 4, jump -5 with adjustment 1 at frame 0. When both are 0 the start is frame
    // 25.
    if (state.timeJump) {
        start = (*state.timeJump == 0 && contextFrameAdjustment == 0)
                    ? defaultContinuationFrame
                    : std::max<std::int64_t>(0, *state.timeJump + contextFrameAdjustment);
    }
    // Padding after the real audio is not walked: 186 encoder frames with 120 audio frames give
    // frames = 120 and lastFrame = 119.
    const std::int64_t frames = std::min(actualAudioFrames, encoderSequenceLength);
    const std::int64_t lastFrame = frames - 1;
    if (start >= frames) return TdtHypothesis(state);

    // Working arrays of this call, reused for every step.
    auto targets = ANEMemoryUtils::createAlignedArray({1, 1}, MLMultiArrayDataType::int32, true);
    auto targetLength = ANEMemoryUtils::createAlignedArray({1}, MLMultiArrayDataType::int32, true);
    targetLength->setValue(std::int64_t{0}, 1);
    auto encoderStep =
        ANEMemoryUtils::createAlignedArray({1, config_.encoderHiddenSize(), 1}, MLMultiArrayDataType::float32, true);
    auto decoderStep = ANEMemoryUtils::createAlignedArray({1, predictionWidth, 1}, MLMultiArrayDataType::float32, true);
    // Holds the same two arrays that the steps below refill, so each joint call sees their current
    // contents without a new provider.
    const ReusableJointInputProvider jointInput(encoderStep, decoderStep);
    auto tokenIdOutput = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
    auto probabilityOutput =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::float32);
    auto durationOutput = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1}, MLMultiArrayDataType::int32);
    float* encoderStepPointer = encoderStep->data<float>();
    const std::int64_t encoderStepStride = encoderStep->strides()[1];
    const bool wantTopK = language.has_value();

    auto checkStop = [&] {
        if (stop.stop_requested()) throw DecodingCancelled();
    };
    // Each call advances the recurrent arrays by one token, so it must run once per emitted token
    // and not for blanks. The caller has to keep the returned output.
    auto runPrediction = [&](std::int64_t token) {
        auto step = modelInference_.runDecoder(token, state, decoderModel, targets, targetLength);
        state.hiddenState = step.state.hiddenState;
        state.cellState = step.state.cellState;
        return decoderOutputOf(*step.output);
    };
    // Reads whatever decoderStep holds, so normalizeDecoderProjection must have run since the
    // predictor output last changed.
    auto runJoint = [&](std::int64_t frame) {
        return modelInference_.runJointDecision(view, std::min(frame, lastFrame), *decoderStep, jointModel, *encoderStep,
                                                encoderStepPointer, encoderStepStride, jointInput, tokenIdOutput,
                                                probabilityOutput, durationOutput, wantTopK);
    };

    // A fresh state is primed with the blank, giving the joint network a predictor output before
    // any token exists. A state with a last token skips this and keeps its history.
    if (!state.lastToken && !state.predictorOutput) {
        fill(*state.hiddenState, 0);
        fill(*state.cellState, 0);
        state.predictorOutput = runPrediction(blank);
    }

    TdtHypothesis hypothesis(state);
    std::int64_t t = start;
    std::int64_t symbolsOnFrame = 0;
    std::int64_t lastEmissionFrame = -1;
    std::int64_t emitted = 0;
    std::optional<std::int64_t> lastToken = state.lastToken;
    std::int64_t next = t;

    auto emit = [&](std::int64_t token, std::int64_t frame, float confidence, std::int64_t duration) {
        hypothesis.ySequence.push_back(token);
        hypothesis.timestamps.push_back(frame + globalFrameOffset);
        hypothesis.tokenConfidences.push_back(confidence);
        hypothesis.tokenDurations.push_back(duration);
        // Runs before the next joint call so that the decision there already takes this token into
        // account.
        state.predictorOutput = runPrediction(token);
        hypothesis.score += confidence;
        lastToken = token;
    };

    while (t < frames) {
        checkStop();
        // The fallback runs at most once in this loop, since a pass ends either in a break or in
        // emit, which refills the cache.
        const auto decoderOutput = state.predictorOutput ? state.predictorOutput : runPrediction(lastToken.value_or(blank));
        normalizeDecoderProjection(*decoderOutput, decoderStep);

        JointDecision decision = runJoint(t);
        std::int64_t token = decision.token;
        float confidence = limitedConfidence(decision.probability);
        applyLanguageFilter(token, confidence, decision.topKIds, decision.topKLogits, language, vocabulary, blank);
        std::int64_t duration = durationFromBin(decision.durationBin, tdt.durationBins);
        // A blank of duration 0 would leave the loop on the same frame, so it counts as 1. A token
        // may have duration 0 once per frame: after one at frame 10, a second zero there becomes 1
        // and moves on to frame 11.
        if (token == blank)
            duration = std::max<std::int64_t>(duration, 1);
        else if (duration == 0 && t == lastEmissionFrame && symbolsOnFrame > 0)
            duration = 1;
        next = t + duration;
        if (next >= frames) break;

        bool framesRanOut = false;
        // Skips through blanks with decoderStep untouched, since a blank does not change the
        // predictor output. A blank at frame 10 with duration 4 puts the next joint call at frame
        // 14. A token found here lies beyond the last emission frame, so its zero duration needs
        // no correction.
        while (token == blank) {
            t = next;
            checkStop();
            decision = runJoint(t);
            token = decision.token;
            confidence = limitedConfidence(decision.probability);
            applyLanguageFilter(token, confidence, decision.topKIds, decision.topKLogits, language, vocabulary, blank);
            duration = durationFromBin(decision.durationBin, tdt.durationBins);
            if (token == blank) duration = std::max<std::int64_t>(duration, 1);
            next = t + duration;
            if (next >= frames) {
                t = next;
                framesRanOut = true;
                break;
            }
        }
        if (framesRanOut) break;

        // Counts before emitting: with a limit of 3, the fourth token ends the loop and is not
        // added. The tail loop below does not count towards this limit.
        if (++emitted > tdt.maxTokensPerChunk) break;
        emit(token, t, confidence, duration);

        bool forced = false;
        if (t == lastEmissionFrame) {
            if (++symbolsOnFrame >= tdt.maxSymbolsPerStep) forced = true;
        } else if (tdt.maxSymbolsPerStep <= 1) {
            forced = true;
        } else {
            symbolsOnFrame = 1;
            lastEmissionFrame = t;
        }
        // Reaching the symbol limit moves one frame beyond the token's own end, held to the last
        // frame. With a limit of 1, a token at frame 10 with duration 2 gives next = 12 and t =
        // 13.
        if (forced) {
            t = std::min(next + 1, lastFrame);
            symbolsOnFrame = 0;
            lastEmissionFrame = -1;
        } else {
            t = next;
        }
    }

    // Looks for tokens left at the end of the audio. Both limits must be at least 1, because the
    // loop checks them only after a probe.
    if (isLastChunk && tdt.maxSymbolsPerStep >= 1 && tdt.consecutiveBlankLimit >= 1) {
        const std::int64_t validFrames = view.validFrames;
        std::int64_t f = next;
        std::int64_t flushToken = lastToken.value_or(blank);
        std::int64_t blanksInRow = 0;
        for (std::int64_t i = 0;; ++i) {
            checkStop();
            const auto decoderOutput = state.predictorOutput ? state.predictorOutput : runPrediction(flushToken);
            normalizeDecoderProjection(*decoderOutput, decoderStep);
            // Probes rotate over the current position, the last frame and the one before it. With
            // 100 frames, all valid, and f at 100, they read 99, 99 and 98.
            const std::int64_t candidates[3] = {std::min(f, validFrames - 1), std::min(lastFrame, validFrames - 1),
                                                std::min(std::max<std::int64_t>(0, frames - 2), validFrames - 1)};
            const JointDecision decision = runJoint(candidates[i % 3]);
            const float confidence = limitedConfidence(decision.probability);
            const std::int64_t duration = durationFromBin(decision.durationBin, tdt.durationBins);
            if (decision.token != blank) {
                // The timestamp follows f rather than the probed frame, so it does not jump back
                // when the rotation reads an earlier one.
                emit(decision.token, std::min(f, lastFrame), confidence, duration);
                flushToken = decision.token;
                blanksInRow = 0;
            } else {
                ++blanksInRow;
            }
            f = std::min(f + std::max<std::int64_t>(duration, 1), frames);
            if (i + 1 >= tdt.maxSymbolsPerStep || blanksInRow >= tdt.consecutiveBlankLimit) break;
        }
    }

    if (isLastChunk) state.predictorOutput.reset();
    state.lastToken = lastToken;
    // Without the cached output, the next call computes it again from lastToken.
    if (lastToken && isSpecialToken(*lastToken)) state.predictorOutput.reset();
    if (isLastChunk)
        state.timeJump.reset();
    else
        state.timeJump = next - frames;

    // The copy made when the hypothesis was built predates the decoding, so it is replaced with
    // the final state.
    hypothesis.decoderState = state;
    hypothesis.lastToken = lastToken;
    return hypothesis;
}

} // namespace sonexa
