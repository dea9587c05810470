#pragma once

#include "engine/core/FeatureProviderSupport.h"

#include <memory>

namespace auralex {

// Typed access to a prediction result of the mel-spectrogram model. Everything is read from the result
// provider on each access; nothing is cached.
// Thread rule: immutable; the result provider's own rule applies.
class MelSpectrogramOutput : public platform::MLFeatureProvider {
public:
    using Array = features::Array;

    explicit MelSpectrogramOutput(std::shared_ptr<const platform::MLFeatureProvider> provider);
    // A result made of the given arrays.
    explicit MelSpectrogramOutput(const Array& melspectrogram_features);

    const std::shared_ptr<const platform::MLFeatureProvider>& provider() const { return provider_; }

    // MLError (outputMissing) when the result lacks the array.
    Array melspectrogram_features() const { return features::requiredArray(*provider_, "melspectrogram_features"); }
    features::Half melspectrogram_featuresShapedArray() const { return features::Half(*melspectrogram_features()); }

    std::set<std::string> featureNames() const override { return provider_->featureNames(); }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override {
        return provider_->featureValue(featureName);
    }

private:
    std::shared_ptr<const platform::MLFeatureProvider> provider_;
};

} // namespace auralex
