/*
 * Gives a text-decoder result from either a model's provider or separate arrays, which are first
 * gathered into a dictionary provider. The alignment weights are optional throughout: they are
 * left out when building and reported as absent when reading.
 */
#include "engine/core/TextDecoderOutput.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"

#include <map>

namespace auralex {

TextDecoderOutput::TextDecoderOutput(std::shared_ptr<const platform::MLFeatureProvider> provider)
    : ModelOutputProvider(std::move(provider)) {}

namespace {

// A separate function because the base-class initialiser needs the finished map as one expression,
// while the last entry depends on a condition.
std::map<std::string, features::Array> outputArrays(const features::Array& logits,
                                                    const features::Array& key_cache_updates,
                                                    const features::Array& value_cache_updates,
                                                    const features::Array& alignment_heads_weights) {
    std::map<std::string, features::Array> arrays{
        {"logits", logits}, {"key_cache_updates", key_cache_updates}, {"value_cache_updates", value_cache_updates}};
    // A null array gets no entry at all, so the name is missing from the result instead of
    // standing for nothing.
    if (alignment_heads_weights) arrays.emplace("alignment_heads_weights", alignment_heads_weights);
    return arrays;
}

} // namespace

TextDecoderOutput::TextDecoderOutput(const Array& logits, const Array& key_cache_updates,
                                     const Array& value_cache_updates, const Array& alignment_heads_weights)
    : ModelOutputProvider(std::make_shared<platform::MLDictionaryFeatureProvider>(
          outputArrays(logits, key_cache_updates, value_cache_updates, alignment_heads_weights))) {}

std::optional<features::Half> TextDecoderOutput::alignment_heads_weightsShapedArray() const {
    // Fetched once, so the null test and the dereference concern the same array.
    const Array array = alignment_heads_weights();
    if (!array) return std::nullopt;
    return features::Half(*array);
}

} // namespace auralex
