#pragma once

#include "engine/core/ModelOutputProvider.h"

namespace auralex {

// Typed access to a prediction result of the text-decoder model. Everything is read from the result
// provider on each access; nothing is cached.
class TextDecoderOutput : public ModelOutputProvider {
public:
    explicit TextDecoderOutput(std::shared_ptr<const platform::MLFeatureProvider> provider);
    // A result made of the given arrays, the alignment weights included when not null.
    TextDecoderOutput(const Array& logits, const Array& key_cache_updates, const Array& value_cache_updates,
                      const Array& alignment_heads_weights);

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
};

} // namespace auralex
