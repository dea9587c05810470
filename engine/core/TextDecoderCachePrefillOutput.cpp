/*
 * Wraps a prediction result, or builds one from two arrays by putting them in a dictionary
 * provider. Either way the base class holds a provider, so the accessors read both kinds alike, by
 * the same key names.
 */
#include "engine/core/TextDecoderCachePrefillOutput.h"

#include "platform/ml/MLDictionaryFeatureProvider.h"

#include <map>

namespace auralex {

TextDecoderCachePrefillOutput::TextDecoderCachePrefillOutput(
    std::shared_ptr<const platform::MLFeatureProvider> provider)
    : ModelOutputProvider(std::move(provider)) {}

TextDecoderCachePrefillOutput::TextDecoderCachePrefillOutput(const Array& key_cache_prefill,
                                                             const Array& value_cache_prefill)
    : ModelOutputProvider(std::make_shared<platform::MLDictionaryFeatureProvider>(std::map<std::string, Array>{
          {"key_cache_prefill", key_cache_prefill}, {"value_cache_prefill", value_cache_prefill}})) {}

} // namespace auralex
