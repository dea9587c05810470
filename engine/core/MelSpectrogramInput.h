#pragma once

#include "engine/core/FeatureProviderSupport.h"

namespace auralex {

// The inputs of the mel-spectrogram model, under the feature names the model declares.
// Holds shared references to the arrays; no copies, no checks.
// Thread rule: built and used for one prediction on one thread.
class MelSpectrogramInput : public platform::MLFeatureProvider {
public:
    using Array = features::Array;

    explicit MelSpectrogramInput(Array audio);
    // Each typed array becomes a new multi-array of its element type.
    explicit MelSpectrogramInput(const platform::MLShapedArray<float>& audio);

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

    Array audio;
};

} // namespace auralex
