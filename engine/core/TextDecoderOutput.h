#pragma once

#include "engine/core/FeatureProviderSupport.h"

#include <memory>

namespace auralex {

// Typed access to a prediction result of the text-decoder model. Everything is read from the result
// provider on each access; nothing is cached.
// Thread rule: immutable; the result provider's own rule applies.
class TextDecoderOutput : public platform::MLFeatureProvider {
public:
    using Array = features::Array;

    explicit TextDecoderOutput(std::shared_ptr<const platform::MLFeatureProvider> provider);
    // A result made of the given arrays, the alignment weights included when not null.
    TextDecoderOutput(const Array& logits, const Array& key_cache_updates, const Array& value_cache_updates,
                      const Array& alignment_heads_weights);

    const std::shared_ptr<const platform::MLFeatureProvider>& provider() const { return provider_; }

    // MLError (outputMissing) when the result lacks the array.
    Array logits() const { return features::requiredArray(*provider_, "logits"); }
    features::Half logitsShapedArray() const { return features::Half(*logits()); }
    // MLError (outputMissing) when the result lacks the array.
    Array key_cache_updates() const { return features::requiredArray(*provider_, "key_cache_updates"); }
    features::Half key_cache_updatesShapedArray() const { return features::Half(*key_cache_updates()); }
    // MLError (outputMissing) when the result lacks the array.
    Array value_cache_updates() const { return features::requiredArray(*provider_, "value_cache_updates"); }
    features::Half value_cache_updatesShapedArray() const { return features::Half(*value_cache_updates()); }
    // Absent when the model produces no alignment weights.
    Array alignment_heads_weights() const { return features::optionalArray(*provider_, "alignment_heads_weights"); }
    std::optional<features::Half> alignment_heads_weightsShapedArray() const;

    std::set<std::string> featureNames() const override { return provider_->featureNames(); }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override {
        return provider_->featureValue(featureName);
    }

private:
    std::shared_ptr<const platform::MLFeatureProvider> provider_;
};

} // namespace auralex
