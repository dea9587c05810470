#pragma once

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLShapedArray.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Shared by the model input and output feature classes.
namespace auralex::features {

using Array = std::shared_ptr<platform::MLMultiArray>;
using Half = platform::MLShapedArray<platform::Float16>;

// The array of the field whose name equals `name` exactly, as a feature value; absent otherwise.
std::optional<platform::MLFeatureValue> fieldValue(const std::string& name,
                                                   std::initializer_list<std::pair<std::string_view, const Array*>> fields);

// The named array of a prediction result; MLError (outputMissing) naming the feature when the
// result has none, or holds something other than an array.
Array requiredArray(const platform::MLFeatureProvider& provider, const std::string& name);
// The same, absent (null) instead of an error.
Array optionalArray(const platform::MLFeatureProvider& provider, const std::string& name);

// A new array holding a typed array's values (the platform's conversion).
template <typename T>
Array fromShaped(const platform::MLShapedArray<T>& shaped) {
    return std::make_shared<platform::MLMultiArray>(shaped);
}

} // namespace auralex::features
