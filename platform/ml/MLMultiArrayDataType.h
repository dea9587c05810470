#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Half precision as the compiler provides it.
using Float16 = _Float16;

// Element types of a multi-array, with the platform's raw data-type codes (stored in model files and
// compared by callers, so the numbers are part of the contract).
enum class MLMultiArrayDataType : int32_t {
    float16 = 65552,
    float32 = 65568,
    float64 = 65600,
    int32 = 131104,
};

// Bytes per element: 2, 4, 8 or 4.
std::size_t elementSize(MLMultiArrayDataType dataType);
// "float16", "float32", "float64", "int32".
std::string toString(MLMultiArrayDataType dataType);
// Inverse of toString; throws MLError (descriptionInvalid) for any other text.
MLMultiArrayDataType dataTypeFromString(const std::string& text);

// The element type that stores a C++ scalar type (Float16, float, double, int32_t).
template <typename T>
struct MLMultiArrayDataTypeOf;
template <>
struct MLMultiArrayDataTypeOf<Float16> {
    static constexpr MLMultiArrayDataType value = MLMultiArrayDataType::float16;
};
template <>
struct MLMultiArrayDataTypeOf<float> {
    static constexpr MLMultiArrayDataType value = MLMultiArrayDataType::float32;
};
template <>
struct MLMultiArrayDataTypeOf<double> {
    static constexpr MLMultiArrayDataType value = MLMultiArrayDataType::float64;
};
template <>
struct MLMultiArrayDataTypeOf<int32_t> {
    static constexpr MLMultiArrayDataType value = MLMultiArrayDataType::int32;
};

} // namespace platform
