/*
 * Offers one array to the model as "audio": the typed constructor converts its argument and
 * delegates to the other, and featureValue answers other names with an absent value.
 */
#include "engine/core/MelSpectrogramInput.h"

namespace auralex {

MelSpectrogramInput::MelSpectrogramInput(Array audio) : audio(std::move(audio)) {}

MelSpectrogramInput::MelSpectrogramInput(const platform::MLShapedArray<float>& audio)
    : MelSpectrogramInput(features::fromShaped(audio)) {}

std::set<std::string> MelSpectrogramInput::featureNames() const { return {"audio"}; }

std::optional<platform::MLFeatureValue> MelSpectrogramInput::featureValue(const std::string& featureName) const {
    return features::fieldValue(featureName, {{"audio", &audio}});
}

} // namespace auralex
