#pragma once

#include "engine/core/FeatureProviderSupport.h"

namespace auralex {

// The inputs of the decoder-cache prefill model, under the feature names the model declares.
// Holds shared references to the arrays; no copies, no checks.
// Thread rule: built and used for one prediction on one thread.
class TextDecoderCachePrefillInput : public platform::MLFeatureProvider {
public:
    using Array = features::Array;

    TextDecoderCachePrefillInput(Array task, Array language);
    // Each typed array becomes a new multi-array of its element type.
    TextDecoderCachePrefillInput(const platform::MLShapedArray<int32_t>& task,
                                 const platform::MLShapedArray<int32_t>& language);

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

    Array task;
    Array language;
};

} // namespace auralex
