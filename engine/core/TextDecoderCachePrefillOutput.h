#pragma once

#include "engine/core/ModelOutputProvider.h"

namespace auralex {

// Typed access to a prediction result of the decoder-cache prefill model. Everything is read from the result
// provider on each access; nothing is cached.
class TextDecoderCachePrefillOutput : public ModelOutputProvider {
public:
    explicit TextDecoderCachePrefillOutput(std::shared_ptr<const platform::MLFeatureProvider> provider);
    // A result made of the given arrays.
    TextDecoderCachePrefillOutput(const Array& key_cache_prefill, const Array& value_cache_prefill);

    // MLError (outputMissing) when the result lacks the array.
    Array key_cache_prefill() const { return features::requiredArray(*provider_, "key_cache_prefill"); }
    features::Half key_cache_prefillShapedArray() const { return features::Half(*key_cache_prefill()); }
    // MLError (outputMissing) when the result lacks the array.
    Array value_cache_prefill() const { return features::requiredArray(*provider_, "value_cache_prefill"); }
    features::Half value_cache_prefillShapedArray() const { return features::Half(*value_cache_prefill()); }
};

} // namespace auralex
