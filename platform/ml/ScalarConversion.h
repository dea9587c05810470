#pragma once

// Internal to platform/ml: element-type dispatch and strided, converting copies.

#include "platform/ml/MLMultiArrayDataType.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace platform {

// Calls visitor((T*)nullptr) with T the scalar type of `dataType`.
template <typename Visitor>
decltype(auto) visitDataType(MLMultiArrayDataType dataType, Visitor&& visitor) {
    switch (dataType) {
    case MLMultiArrayDataType::float16: return visitor(static_cast<Float16*>(nullptr));
    case MLMultiArrayDataType::float64: return visitor(static_cast<double*>(nullptr));
    case MLMultiArrayDataType::int32: return visitor(static_cast<int32_t*>(nullptr));
    case MLMultiArrayDataType::float32: break;
    }
    return visitor(static_cast<float*>(nullptr));
}

// Converts one scalar; into int32 it truncates toward zero and saturates (NaN becomes 0).
template <typename To, typename From>
inline To convertScalar(From value) {
    if constexpr (std::is_same_v<To, int32_t> && !std::is_integral_v<From>) {
        const double wide = static_cast<double>(value);
        if (std::isnan(wide)) return 0;
        if (wide >= 2147483647.0) return std::numeric_limits<int32_t>::max();
        if (wide <= -2147483648.0) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(wide);
    } else {
        return static_cast<To>(value);
    }
}

// Converts `count` dense values between half and single precision, with the processor's
// conversion instructions where it has them (the compiler's own conversion is a library call per value).
void convertHalfToFloat(const Float16* source, float* destination, std::size_t count);
void convertFloatToHalf(const float* source, Float16* destination, std::size_t count);

// Copies every element of a `shape` array from one strided memory to another, converting the element type.
void copyStrided(const void* source, MLMultiArrayDataType sourceType, const std::vector<int64_t>& shape,
                 const std::vector<int64_t>& sourceStrides, void* destination, MLMultiArrayDataType destinationType,
                 const std::vector<int64_t>& destinationStrides);

} // namespace platform
