#pragma once

#include "engine/core/FeatureProviderSupport.h"

#include <memory>

namespace auralex {

// Typed access to a prediction result of the audio-encoder model. Everything is read from the result
// provider on each access; nothing is cached.
// Thread rule: immutable; the result provider's own rule applies.
class AudioEncoderOutput : public platform::MLFeatureProvider {
public:
    using Array = features::Array;

    explicit AudioEncoderOutput(std::shared_ptr<const platform::MLFeatureProvider> provider);
    // A result made of the given arrays.
    explicit AudioEncoderOutput(const Array& encoder_output_embeds);

    const std::shared_ptr<const platform::MLFeatureProvider>& provider() const { return provider_; }

    // MLError (outputMissing) when the result lacks the array.
    Array encoder_output_embeds() const { return features::requiredArray(*provider_, "encoder_output_embeds"); }
    features::Half encoder_output_embedsShapedArray() const { return features::Half(*encoder_output_embeds()); }

    std::set<std::string> featureNames() const override { return provider_->featureNames(); }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override {
        return provider_->featureValue(featureName);
    }

private:
    std::shared_ptr<const platform::MLFeatureProvider> provider_;
};

} // namespace auralex
