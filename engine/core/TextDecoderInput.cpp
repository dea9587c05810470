/*
 * Bundles the seven arrays of one decoder step and hands them out by feature name. Both
 * constructors end in the same member-wise one, and a lookup goes from the requested name to the
 * field that holds the array.
 */
#include "engine/core/TextDecoderInput.h"

namespace auralex {

// Inside the initialisers each name in std::move means the parameter, not the member, so the
// caller's reference passes on without another copy. Five parameters share one type, and in fact
// all seven do: swapped arguments compile, so the order matters.
TextDecoderInput::TextDecoderInput(Array input_ids, Array cache_length, Array key_cache, Array value_cache,
                                   Array kv_cache_update_mask, Array encoder_output_embeds,
                                   Array decoder_key_padding_mask)
    : input_ids(std::move(input_ids)),
      cache_length(std::move(cache_length)),
      key_cache(std::move(key_cache)),
      value_cache(std::move(value_cache)),
      kv_cache_update_mask(std::move(kv_cache_update_mask)),
      encoder_output_embeds(std::move(encoder_output_embeds)),
      decoder_key_padding_mask(std::move(decoder_key_padding_mask)) {}

// The ids and the cache length are 32-bit integers, the other five arrays are floats; the
// conversion keeps the element type.
TextDecoderInput::TextDecoderInput(const platform::MLShapedArray<int32_t>& input_ids,
                                   const platform::MLShapedArray<int32_t>& cache_length,
                                   const platform::MLShapedArray<float>& key_cache,
                                   const platform::MLShapedArray<float>& value_cache,
                                   const platform::MLShapedArray<float>& kv_cache_update_mask,
                                   const platform::MLShapedArray<float>& encoder_output_embeds,
                                   const platform::MLShapedArray<float>& decoder_key_padding_mask)
    : TextDecoderInput(features::fromShaped(input_ids), features::fromShaped(cache_length),
                       features::fromShaped(key_cache), features::fromShaped(value_cache),
                       features::fromShaped(kv_cache_update_mask), features::fromShaped(encoder_output_embeds),
                       features::fromShaped(decoder_key_padding_mask)) {}

// A new input has to be added both here and in the table of featureValue, with the same spelling.
std::set<std::string> TextDecoderInput::featureNames() const {
    return {"input_ids",
            "cache_length",
            "key_cache",
            "value_cache",
            "kv_cache_update_mask",
            "encoder_output_embeds",
            "decoder_key_padding_mask"};
}

// The table pairs each name with the address of its field, so a lookup sees the array the field
// holds at the time of the call, even if it was replaced after construction.
std::optional<platform::MLFeatureValue> TextDecoderInput::featureValue(const std::string& featureName) const {
    return features::fieldValue(featureName, {{"input_ids", &input_ids},
                                              {"cache_length", &cache_length},
                                              {"key_cache", &key_cache},
                                              {"value_cache", &value_cache},
                                              {"kv_cache_update_mask", &kv_cache_update_mask},
                                              {"encoder_output_embeds", &encoder_output_embeds},
                                              {"decoder_key_padding_mask", &decoder_key_padding_mask}});
}

} // namespace auralex
