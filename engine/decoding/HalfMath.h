#pragma once

#include "platform/ml/MLMultiArrayDataType.h"

#include <bit>
#include <cstdint>

namespace auralex::half {

using platform::Float16;

// Minus infinity in half precision (bit pattern 0xFC00): what a filter writes over a forbidden token.
inline const Float16 minusInfinity = std::bit_cast<Float16>(uint16_t{0xFC00});

// Half to single precision through a table built once (65536 entries), so that the hot loops of
// the decoder do not depend on hardware half-float support.
const float* conversionTable();
inline float toFloat(Float16 value, const float* table) { return table[std::bit_cast<uint16_t>(value)]; }

// Over `count` halves starting at `values` with element stride `stride`:
// the index of the largest value (the first of equal ones; NaN never wins); -1 for count <= 0.
int64_t argMax(const Float16* values, int64_t count, int64_t stride = 1);
// The largest value as a float; minus infinity for count <= 0.
float maxValue(const Float16* values, int64_t count, int64_t stride = 1);
// log(sum(exp(x))) over the values, in single precision; minus infinity for no values or when
// every value is minus infinity.
float logSumExp(const Float16* values, int64_t count, int64_t stride = 1);
// log(softmax(values))[index], accurate where the other terms are many and tiny.
float logSoftmaxAt(const Float16* values, int64_t count, int64_t stride, int64_t index);

} // namespace auralex::half
