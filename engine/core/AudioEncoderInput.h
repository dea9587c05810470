#pragma once

#include "engine/core/FeatureProviderSupport.h"

namespace auralex {

// The inputs of the audio-encoder model, under the feature names the model declares.
// Holds shared references to the arrays; no copies, no checks.
// Thread rule: built and used for one prediction on one thread.
class AudioEncoderInput : public platform::MLFeatureProvider {
public:
    using Array = features::Array;

    explicit AudioEncoderInput(Array melspectrogram_features);
    // Each typed array becomes a new multi-array of its element type.
    explicit AudioEncoderInput(const platform::MLShapedArray<float>& melspectrogram_features);

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

    Array melspectrogram_features;
};

} // namespace auralex
