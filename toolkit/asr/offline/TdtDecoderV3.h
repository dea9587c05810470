#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/asr/offline/ASRConfig.h"
#include "toolkit/asr/offline/AsrModels.h"
#include "toolkit/asr/offline/TdtDecoderState.h"
#include "toolkit/asr/offline/TdtHypothesis.h"
#include "toolkit/asr/offline/TdtModelInference.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/shared/text/Language.h"

namespace sonexa {

// Greedy token-and-duration transducer decoding of one pass's encoder frames (80 ms each) into
// tokens with frame positions, durations and confidences.
//
// The joint answers, per frame and prediction-network output, a token, its probability and a
// duration class (index into TdtConfig::durationBins). A blank moves on by at least one frame and
// keeps the prediction network's output; a token runs the prediction network once and may stay on
// its frame (duration 0), but a second token on one frame moves on by at least one frame.
// With a language hint and a vocabulary, a token whose piece is not in the language's script is
// replaced by the best top-K candidate that is (script tests: hasNonLatinCharacters and
// hasNonCyrillicCharacters).
// Cancellation is checked before every joint call and every flush step; a stop request throws
// DecodingCancelled. Model shapes: see TdtModelInference.
// Thread rule: a value for one call at a time; its state argument is written in place.
class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config);

    TdtHypothesis decodeWithTimings(const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
                                    std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                    const platform::MLModel& decoderModel, const platform::MLModel& jointModel,
                                    TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                    bool isLastChunk, std::int64_t globalFrameOffset,
                                    const std::optional<Language>& language = std::nullopt,
                                    const AsrVocabulary* vocabulary = nullptr, std::stop_token stop = {});

    static TdtHypothesis makeAndDecode(const ASRConfig& config,
                                       const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
                                       std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                       const platform::MLModel& decoderModel, const platform::MLModel& jointModel,
                                       TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                       bool isLastChunk, std::int64_t globalFrameOffset, std::stop_token stop = {});

    static std::int64_t durationFromBin(std::int64_t bin, const std::vector<std::int64_t>& durationBins);
    static void applyLanguageFilter(std::int64_t& token, float& confidence,
                                    const std::optional<std::vector<std::int64_t>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    const std::optional<Language>& language, const AsrVocabulary* vocabulary,
                                    std::int64_t blankId);

    // Checks and tensor copies between the models and the step arrays.
    static EncoderFrameView validateEncoderOutput(const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
                                                  std::int64_t encoderSequenceLength, std::int64_t hiddenSize);
    static void copyEncoderFrame(std::int64_t frameIndex, const EncoderFrameView& view, float* destination,
                                 std::int64_t destinationStride);
    // Copies the prediction network's output into `destination` ([1, 640, 1] float32), or into a new
    // aligned array when none is given; returns the array written.
    static std::shared_ptr<platform::MLMultiArray> normalizeDecoderProjection(
        const platform::MLMultiArray& projection, const std::shared_ptr<platform::MLMultiArray>& destination = nullptr);

    const ASRConfig& config() const { return config_; }

private:
    AppLogger logger_{"TDT"};
    ASRConfig config_;
    TdtModelInference modelInference_;
};

// Thrown when a stop was requested while decoding or transcribing.
class DecodingCancelled : public std::runtime_error {
public:
    DecodingCancelled() : std::runtime_error("The transcription was cancelled.") {}
};

} // namespace sonexa
