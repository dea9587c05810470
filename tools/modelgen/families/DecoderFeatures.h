#pragma once

// The feature list of a text decoder test model: the inputs and outputs the engine feeds and reads,
// with the cache sizes of the decoder script. Only the vocabulary differs between the generated decoders.

#include "tools/modelgen/ModelWriter.h"
#include "tools/modelgen/families/DecoderScript.h"

namespace decoderscript {

inline void declareDecoderFeatures(modelgen::ModelSpec& modelSpec, int64_t vocabulary) {
    using platform::MLMultiArrayDataType;
    const std::vector<int64_t> cache = {1, embedDim, 1, maxSequenceLength};
    modelSpec.input("input_ids", MLMultiArrayDataType::int32, {1});
    modelSpec.input("cache_length", MLMultiArrayDataType::int32, {1});
    modelSpec.input("key_cache", MLMultiArrayDataType::float16, cache);
    modelSpec.input("value_cache", MLMultiArrayDataType::float16, cache);
    modelSpec.input("kv_cache_update_mask", MLMultiArrayDataType::int32, {1, maxSequenceLength});
    modelSpec.input("encoder_output_embeds", MLMultiArrayDataType::float16, {1, encoderWidth, 1, encoderFrames});
    modelSpec.input("decoder_key_padding_mask", MLMultiArrayDataType::float16, {1, maxSequenceLength});
    modelSpec.output("logits", MLMultiArrayDataType::float16, {1, 1, vocabulary});
    modelSpec.output("key_cache_updates", MLMultiArrayDataType::float16, {1, embedDim, 1, 1});
    modelSpec.output("value_cache_updates", MLMultiArrayDataType::float16, {1, embedDim, 1, 1});
    modelSpec.output("alignment_heads_weights", MLMultiArrayDataType::float16, {1, encoderFrames});
}

} // namespace decoderscript
