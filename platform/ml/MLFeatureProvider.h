#pragma once

#include "platform/ml/MLFeatureValue.h"

#include <optional>
#include <set>
#include <string>

namespace platform {

// A source of named feature values: the inputs of a prediction, or its result.
// Thread rule: implementations must allow concurrent const calls (a model reads inputs on the calling thread).
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value for the exact name, or absent when the provider has none.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& featureName) const = 0;
};

} // namespace platform
