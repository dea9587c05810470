#pragma once

#include "engine/core/FeatureProviderSupport.h"

#include <memory>

namespace auralex {

// Typed access to a prediction result of the decoder-cache prefill model. Everything is read from the result
// provider on each access; nothing is cached.
// Thread rule: immutable; the result provider's own rule applies.
class TextDecoderCachePrefillOutput : public platform::MLFeatureProvider {
public:
    using Array = features::Array;

    explicit TextDecoderCachePrefillOutput(std::shared_ptr<const platform::MLFeatureProvider> provider);
    // A result made of the given arrays.
    TextDecoderCachePrefillOutput(const Array& key_cache_prefill, const Array& value_cache_prefill);

    const std::shared_ptr<const platform::MLFeatureProvider>& provider() const { return provider_; }

    // MLError (outputMissing) when the result lacks the array.
    Array key_cache_prefill() const { return features::requiredArray(*provider_, "key_cache_prefill"); }
    features::Half key_cache_prefillShapedArray() const { return features::Half(*key_cache_prefill()); }
    // MLError (outputMissing) when the result lacks the array.
    Array value_cache_prefill() const { return features::requiredArray(*provider_, "value_cache_prefill"); }
    features::Half value_cache_prefillShapedArray() const { return features::Half(*value_cache_prefill()); }

    std::set<std::string> featureNames() const override { return provider_->featureNames(); }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override {
        return provider_->featureValue(featureName);
    }

private:
    std::shared_ptr<const platform::MLFeatureProvider> provider_;
};

} // namespace auralex
