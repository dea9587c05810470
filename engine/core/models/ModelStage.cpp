#include "engine/core/models/ModelStage.h"

#include "engine/core/models/WhisperError.h"
#include "engine/support/MLMultiArrayUtilities.h"
#include "platform/dispatch/Cancellation.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"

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
    if (feature.type != platform::MLFeatureType::multiArray || !feature.multiArrayConstraint) return std::nullopt;
    const auto& shape = feature.multiArrayConstraint->shape;
    if (index >= shape.size()) return std::nullopt;
    return shape[index];
}

std::shared_ptr<platform::MLMultiArray> predictStage(const std::shared_ptr<platform::MLModel>& model,
                                                     const std::string& inputName,
                                                     std::shared_ptr<platform::MLMultiArray> input,
                                                     const std::string& outputName, const std::stop_token& stop)
{
    if (!model) throw WhisperError::modelsUnavailable("Models are unavailable");
    platform::throwIfCancelled(stop);
    const platform::MLDictionaryFeatureProvider features({{inputName, std::move(input)}});
    const auto result = vantor::asyncPrediction(*model, features, platform::MLPredictionOptions{});
    const auto value = result ? result->featureValue(outputName) : std::nullopt;
    if (!value || !value->multiArrayValue())
        throw WhisperError::audioProcessingFailed("Model result holds no \"" + outputName + "\" array");
    return value->multiArrayValue();
}

} // namespace auralex::detail
