#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

// The synthesizer's array helpers: new dense arrays from plain values, and converting copies of
// model outputs. Copies walk the source through its strides, so padded outputs read correctly;
// dense rows go through one memory copy or one bulk half/single conversion.
// Thread rule: stateless functions.
namespace sonexa::KokoroAneArrays {

using Shape = std::vector<std::int64_t>;
using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;

// Each throws std::invalid_argument when the value count differs from the shape's element count.
ArrayPtr makeInt32Array(const Shape& shape, std::span<const std::int32_t> values);
ArrayPtr makeFloat16Array(const Shape& shape, std::span<const float> values);
ArrayPtr makeFloat32Array(const Shape& shape, std::span<const float> values);

// A fresh dense array of the source's shape and elements (row-major), in half or single precision.
ArrayPtr copyToFloat16(const platform::MLMultiArray& source);
ArrayPtr copyToFloat32(const platform::MLMultiArray& source);
// The source's elements in row-major order as floats.
std::vector<float> readFloats(const platform::MLMultiArray& source);

// The named multi-array output of a stage; throws KokoroAneError (unexpectedOutputShape) when it is
// absent or not a multi-array.
ArrayPtr outputArray(const platform::MLFeatureProvider& result, const std::string& name, const std::string& stage);

} // namespace sonexa::KokoroAneArrays
