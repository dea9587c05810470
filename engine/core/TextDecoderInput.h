#pragma once

#include "engine/core/FeatureProviderSupport.h"

namespace auralex {

// The inputs of the text-decoder model (one per decoding step), under the feature names the model declares.
// Holds shared references to the arrays; no copies, no checks.
// Thread rule: built and used for one prediction on one thread.
class TextDecoderInput : public platform::MLFeatureProvider {
public:
    using Array = features::Array;

    TextDecoderInput(Array input_ids, Array cache_length, Array key_cache, Array value_cache,
                     Array kv_cache_update_mask, Array encoder_output_embeds, Array decoder_key_padding_mask);
    // Each typed array becomes a new multi-array of its element type.
    TextDecoderInput(const platform::MLShapedArray<int32_t>& input_ids,
                     const platform::MLShapedArray<int32_t>& cache_length,
                     const platform::MLShapedArray<float>& key_cache, const platform::MLShapedArray<float>& value_cache,
                     const platform::MLShapedArray<float>& kv_cache_update_mask,
                     const platform::MLShapedArray<float>& encoder_output_embeds,
                     const platform::MLShapedArray<float>& decoder_key_padding_mask);

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

    Array input_ids;
    Array cache_length;
    Array key_cache;
    Array value_cache;
    Array kv_cache_update_mask;
    Array encoder_output_embeds;
    Array decoder_key_padding_mask;
};

} // namespace auralex
