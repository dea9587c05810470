#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"
#include "toolkit/asr/offline/ReusableJointInputProvider.h"
#include "toolkit/asr/offline/TdtDecoderState.h"

namespace sonexa {

// The checked view of one pass's encoder output: [1, H, T] (hidden axis 1) or [1, T, H].
struct EncoderFrameView {
    std::int64_t hiddenSize = 0;
    std::int64_t validFrames = 0;
    std::shared_ptr<platform::MLMultiArray> array;
    std::int64_t timeAxis = 2;
    std::int64_t hiddenAxis = 1;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    const float* dataPointer = nullptr;
};

// One answer of the joint network.
struct JointDecision {
    std::int64_t token = 0;
    float probability = 0;
    std::int64_t durationBin = 0;
    std::optional<std::vector<std::int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// One step of the prediction network and one call of the joint network, over arrays the decoder
// made once per call.
//
// Prediction network: "targets" int32 [1, 1] (the token), "target_length" int32 [1] (1),
//   "h_in"/"c_in" float32 [L, 1, 640] -> "decoder" float32 [1, 640, 1] or [1, 1, 640], and
//   "h_out"/"c_out", written straight into the state's own arrays (output backings).
// Joint: "encoder_step" float32 [1, H, 1], "decoder_step" float32 [1, 640, 1] -> "token_id" int32,
//   "token_prob" float32, "duration" int32 (one element each, written into fixed backings), and
//   optionally "top_k_ids" int32 and "top_k_logits" float32, which must come as a pair.
// Every failure here is ASRError.processingFailed with a fixed message; prediction errors pass through.
// Thread rule: one decoding call at a time (the options' backings are replaced before each prediction).
class TdtModelInference {
public:
    platform::MLPredictionOptions predictionOptions;

    struct DecoderStep {
        std::shared_ptr<platform::MLFeatureProvider> output;
        TdtDecoderState state;
    };

    // Runs the prediction network on `token`; afterwards the state's arrays hold the new LSTM state.
    DecoderStep runDecoder(std::int64_t token, const TdtDecoderState& state, const platform::MLModel& model,
                           const std::shared_ptr<platform::MLMultiArray>& targets,
                           const std::shared_ptr<platform::MLMultiArray>& targetLength);

    JointDecision runJointDecision(const EncoderFrameView& view, std::int64_t frameIndex,
                                   const platform::MLMultiArray& decoderStep, const platform::MLModel& joint,
                                   platform::MLMultiArray& encoderStep, float* encoderStepPointer,
                                   std::int64_t encoderStepStride, const ReusableJointInputProvider& provider,
                                   const std::shared_ptr<platform::MLMultiArray>& tokenIdBacking,
                                   const std::shared_ptr<platform::MLMultiArray>& probabilityBacking,
                                   const std::shared_ptr<platform::MLMultiArray>& durationBacking, bool wantTopK);

    // The feature's elements read consecutively; none when it is absent or not a multi-array; throws
    // "Expected Int32 for <name>, got <raw type>" (or Float32) for another element type.
    static std::optional<std::vector<std::int64_t>> int32Values(const platform::MLFeatureProvider& output,
                                                                const std::string& name);
    static std::optional<std::vector<float>> float32Values(const platform::MLFeatureProvider& output,
                                                           const std::string& name);
};

// "[1, 1024, 188]".
std::string describeShape(const std::vector<std::int64_t>& shape);

} // namespace sonexa
