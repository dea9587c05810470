/*
 * Runs single steps of the prediction and joint networks and turns their outputs into checked
 * values. runDecoder feeds one token and moves the LSTM state on inside the caller's arrays;
 * runJointDecision copies one encoder frame into a reused step array, predicts, and reads back
 * token, probability and duration bin, with top-K candidates on request. Both go through the
 * shared predictionOptions, and each replaces the whole set of output backings before predicting,
 * so neither depends on what the other left there.
 */
#include "toolkit/asr/offline/TdtModelInference.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "toolkit/asr/offline/TdtDecoderV3.h"
#include "toolkit/shared/ml/ASRError.h"

namespace sonexa {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

std::string describeShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    // The separator goes before each element but the first, so an empty shape gives "[]".
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

TdtModelInference::DecoderStep TdtModelInference::runDecoder(std::int64_t token, const TdtDecoderState& state,
                                                             const platform::MLModel& model,
                                                             const std::shared_ptr<MLMultiArray>& targets,
                                                             const std::shared_ptr<MLMultiArray>& targetLength) {
    // The one-element input array is reused from step to step; it must be int32, and the token is
    // narrowed to fit it.
    targets->data<std::int32_t>()[0] = static_cast<std::int32_t>(token);
    // The keys are the model's input names, and the two state arrays are passed by pointer, so the
    // model reads the state left by the preceding step.
    const platform::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"targets", targets}, {"target_length", targetLength}, {"h_in", state.hiddenState}, {"c_in", state.cellState}});
    // The new LSTM state lands in the arrays that went in, so the caller's state advances in place.
    predictionOptions.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
    auto output = model.prediction(input, predictionOptions);
    // The parameter is const, so update works on a copy of the state object. The tensors behind it
    // were already given to the model as output backings.
    TdtDecoderState next = state;
    next.update(*output);
    // The output is moved only now, after update has read from it.
    return {std::move(output), std::move(next)};
}

// The model sees only what the provider hands out, so encoderStepPointer must point into the
// provider's encoder array, and decoderStep must be its decoder array. Otherwise the frame copied
// here would not reach the prediction.
JointDecision TdtModelInference::runJointDecision(const EncoderFrameView& view, std::int64_t frameIndex,
                                                  const MLMultiArray& decoderStep, const platform::MLModel& joint,
                                                  MLMultiArray& encoderStep, float* encoderStepPointer,
                                                  std::int64_t encoderStepStride,
                                                  const ReusableJointInputProvider& provider,
                                                  const std::shared_ptr<MLMultiArray>& tokenIdBacking,
                                                  const std::shared_ptr<MLMultiArray>& probabilityBacking,
                                                  const std::shared_ptr<MLMultiArray>& durationBacking, bool wantTopK) {
    TdtDecoderV3::copyEncoderFrame(frameIndex, view, encoderStepPointer, encoderStepStride);
    // Touch both ends of both step arrays before the model reads them.
    volatile double touched = 0;
    // An empty array is skipped, since its last index would be -1. Storing into a volatile keeps
    // the compiler from dropping the reads.
    if (encoderStep.count() > 0) touched = encoderStep.value(std::int64_t{0}) + encoderStep.value(encoderStep.count() - 1);
    if (decoderStep.count() > 0) touched = decoderStep.value(std::int64_t{0}) + decoderStep.value(decoderStep.count() - 1);
    (void)touched;

    // Assigning the full map also removes the h_out and c_out entries that runDecoder sets, which
    // name the LSTM state arrays.
    predictionOptions.outputBackings = {
        {"token_id", tokenIdBacking}, {"token_prob", probabilityBacking}, {"duration", durationBacking}};
    const auto output = joint.prediction(provider, predictionOptions);

    // A feature that is absent and one that is not a multi-array end in the same error, so the
    // values used below are non-null.
    auto array = [&](const char* name, const char* missing) {
        const auto value = output->featureValue(name);
        if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(missing);
        return value->multiArrayValue();
    };
    const auto tokenId = array("token_id", "Joint decision output missing token_id");
    const auto probability = array("token_prob", "Joint decision output missing token_prob");
    const auto duration = array("duration", "Joint decision output missing duration");
    // Only the element count matters here, not the rank: [1] and [1, 1, 1] both pass, and index 0
    // is then the whole answer.
    if (tokenId->count() != 1 || probability->count() != 1 || duration->count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

    JointDecision decision;
    decision.token = static_cast<std::int64_t>(tokenId->value(std::int64_t{0}));
    decision.probability = static_cast<float>(probability->value(std::int64_t{0}));
    // This is still a class index, not a number of frames; TdtDecoderV3::durationFromBin takes it
    // together with the table of bins.
    decision.durationBin = static_cast<std::int64_t>(duration->value(std::int64_t{0}));
    // Without a request the candidate lists stay empty and their copies are saved, even if the
    // model supplies them.
    if (wantTopK) {
        auto ids = int32Values(*output, "top_k_ids");
        auto logits = float32Values(*output, "top_k_logits");
        // Both missing is accepted and leaves the decision without candidates; one without the
        // other is an error.
        if (ids.has_value() != logits.has_value())
            throw ASRError::processingFailed("Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        // Ids and logits belong together by position, so unequal lengths would leave some
        // candidate without its partner.
        if (ids && ids->size() != logits->size())
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) +
                                             " vs " + std::to_string(logits->size()));
        decision.topKIds = std::move(ids);
        decision.topKLogits = std::move(logits);
    }
    return decision;
}

std::optional<std::vector<std::int64_t>> TdtModelInference::int32Values(const platform::MLFeatureProvider& output,
                                                                         const std::string& name) {
    const auto value = output.featureValue(name);
    // Absence is a normal result for an optional output, while a wrong element type, tested next,
    // is an error.
    if (!value || !value->multiArrayValue()) return std::nullopt;
    const MLMultiArray& array = *value->multiArrayValue();
    if (array.dataType() != MLMultiArrayDataType::int32)
        throw ASRError::processingFailed("Expected Int32 for " + name + ", got " +
                                         std::to_string(static_cast<std::int32_t>(array.dataType())));
    const auto* data = static_cast<const std::int32_t*>(array.dataPointer());
    // Takes count() adjacent elements without consulting strides, and widens each id to the 64-bit
    // form used for tokens.
    return std::vector<std::int64_t>(data, data + array.count());
}

std::optional<std::vector<float>> TdtModelInference::float32Values(const platform::MLFeatureProvider& output,
                                                                   const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue()) return std::nullopt;
    const MLMultiArray& array = *value->multiArrayValue();
    if (array.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Expected Float32 for " + name + ", got " +
                                         std::to_string(static_cast<std::int32_t>(array.dataType())));
    // The type check above makes this cast valid; as with the ids, elements are taken in memory
    // order.
    const auto* data = static_cast<const float*>(array.dataPointer());
    return std::vector<float>(data, data + array.count());
}

} // namespace sonexa
