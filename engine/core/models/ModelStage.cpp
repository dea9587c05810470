/*
 * Holds what the model stages share: reading a declared dimension and running one prediction. The
 * two treat a missing model differently, since declaredDimension reports absence while
 * predictStage throws. Both work on the model pointer the caller took, so a model swapped in
 * during the call is not seen.
 */
#include "engine/core/models/ModelStage.h"

#include "engine/core/WhisperError.h"
#include "engine/support/MLMultiArrayUtilities.h"
#include "platform/dispatch/Cancellation.h"

namespace auralex::detail {

std::optional<int64_t> declaredDimension(const platform::MLModel* model, FeatureDirection direction,
                                         const std::string& featureName, std::size_t index)
{
    if (!model) return std::nullopt;
    const auto& description = model->modelDescription();
    const auto& features = direction == FeatureDirection::input ? description.inputDescriptionsByName
                                                                : description.outputDescriptionsByName;
    const auto found = features.find(featureName);
    if (found == features.end()) return std::nullopt;
    const auto& feature = found->second;
    // The type and the constraint are tested before the shape is read, because the constraint is
    // optional and is dereferenced next.
    if (feature.type != platform::MLFeatureType::multiArray || !feature.multiArrayConstraint) return std::nullopt;
    const auto& shape = feature.multiArrayConstraint->shape;
    // The index is checked against the shape's real length, so a model with fewer dimensions than
    // expected gives absence rather than a read past the end.
    if (index >= shape.size()) return std::nullopt;
    return shape[index];
}

std::shared_ptr<platform::MLMultiArray> predictStage(const std::shared_ptr<platform::MLModel>& model,
                                                     const platform::MLFeatureProvider& input,
                                                     const std::string& outputName, const std::stop_token& stop,
                                                     const Signposter& signposter, std::string_view intervalName)
{
    if (!model) throw WhisperError(WhisperError::Kind::modelsUnavailable, "Models are unavailable");
    // The interval is a scoped object, so it also ends when the cancellation test or the
    // prediction throws. It opens after the model test, so a missing model records none.
    const ScopedSignpostInterval interval(signposter, intervalName);
    // Cancellation is tested once, just before the prediction; `stop` is not passed on, so a later
    // request does not interrupt the prediction through it.
    platform::throwIfCancelled(stop);
    const auto result = vantor::asyncPrediction(*model, input, platform::MLPredictionOptions{});
    // A null result is folded into an absent value, so no result, no such output and an output
    // that is not an array all end in the one error below.
    const auto value = result ? result->featureValue(outputName) : std::nullopt;
    if (!value || !value->multiArrayValue())
        throw WhisperError(WhisperError::Kind::audioProcessingFailed, "Model result holds no \"" + outputName + "\" array");
    return value->multiArrayValue();
}

} // namespace auralex::detail
