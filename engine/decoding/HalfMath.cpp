#include "engine/decoding/HalfMath.h"

#include "platform/ml/VectorMath.h"

#include <cmath>
#include <limits>
#include <vector>

#include <immintrin.h>

namespace auralex::half {

namespace {

// A step's logits are tens of thousands of halves, read three times per token (the top, the choice,
// the normaliser); one at a time through the table and std::exp in double, that was half a
// millisecond a token, as much as a fifth of a whole decoder step on many cores. Where the CPU has
// them, contiguous logits are read eight at a time with the processor's half conversion, and the
// normaliser's terms are computed in single precision (each to a few units in the last place) and
// summed in double, as before.
using platform::vectormath::expNonPositive;
using platform::vectormath::hasVectorUnits;
using platform::vectormath::load8;

__attribute__((target("avx2,fma,f16c"))) float maxVector(const Float16* values, int64_t count) {
    // max(v, best) keeps best where v is NaN: NaN never wins, as in the plain loop.
    __m256 best = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) best = _mm256_max_ps(load8(values + i), best);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, best);
    float top = -std::numeric_limits<float>::infinity();
    for (const float lane : lanes)
        if (lane > top) top = lane;
    const float* table = conversionTable();
    for (; i < count; ++i)
        if (const float value = toFloat(values[i], table); value > top) top = value;
    return top;
}

// The first index whose value equals `top`, -1 if none does.
__attribute__((target("avx2,fma,f16c"))) int64_t firstEqual(const Float16* values, int64_t count, float top) {
    const __m256 wanted = _mm256_set1_ps(top);
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(load8(values + i), wanted, _CMP_EQ_OQ));
        if (mask) return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
    const float* table = conversionTable();
    for (; i < count; ++i)
        if (toFloat(values[i], table) == top) return i;
    return -1;
}

__attribute__((target("avx2,fma,f16c"))) double shiftedExpSumVector(const Float16* values, int64_t count, float top) {
    const __m256 shift = _mm256_set1_ps(top);
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 terms = expNonPositive(_mm256_sub_ps(load8(values + i), shift));
        low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(terms)));
        high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(terms, 1)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(low, high));
    double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    const float* table = conversionTable();
    for (; i < count; ++i) sum += std::exp(static_cast<double>(toFloat(values[i], table)) - top);
    return sum;
}

} // namespace

const float* conversionTable() {
    static const std::vector<float> table = [] {
        std::vector<float> values(65536);
        for (uint32_t bits = 0; bits < 65536; ++bits) {
            values[bits] = static_cast<float>(std::bit_cast<Float16>(static_cast<uint16_t>(bits)));
        }
        return values;
    }();
    return table.data();
}

int64_t argMax(const Float16* values, int64_t count, int64_t stride) {
    if (count <= 0) return -1;
    if (stride == 1 && hasVectorUnits()) {
        const int64_t first = firstEqual(values, count, maxVector(values, count));
        return first < 0 ? 0 : first;
    }
    const float* table = conversionTable();
    int64_t best = -1;
    float bestValue = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < count; ++i) {
        const float value = toFloat(values[i * stride], table);
        if (value > bestValue || (best < 0 && value == bestValue)) {
            bestValue = value;
            best = i;
        }
    }
    return best < 0 ? 0 : best;
}

float maxValue(const Float16* values, int64_t count, int64_t stride) {
    if (stride == 1 && count > 0 && hasVectorUnits()) return maxVector(values, count);
    const float* table = conversionTable();
    float best = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < count; ++i) {
        const float value = toFloat(values[i * stride], table);
        if (value > best) best = value;
    }
    return best;
}

namespace {

// The sum of exp(value - top) over all values, in double precision: tens of thousands of tiny terms
// beside the top one would each fall below a float's resolution at 1 and vanish.
double shiftedExpSum(const Float16* values, int64_t count, int64_t stride, float top) {
    if (stride == 1 && hasVectorUnits()) return shiftedExpSumVector(values, count, top);
    const float* table = conversionTable();
    double sum = 0;
    for (int64_t i = 0; i < count; ++i) sum += std::exp(static_cast<double>(toFloat(values[i * stride], table)) - top);
    return sum;
}

} // namespace

float logSumExp(const Float16* values, int64_t count, int64_t stride) {
    const float top = maxValue(values, count, stride);
    if (!std::isfinite(top)) return top;
    return static_cast<float>(top + std::log(shiftedExpSum(values, count, stride, top)));
}

float logSoftmaxAt(const Float16* values, int64_t count, int64_t stride, int64_t index) {
    const float top = maxValue(values, count, stride);
    const float value = toFloat(values[index * stride], conversionTable());
    if (!std::isfinite(top)) return value - top;
    // Kept relative to the top term: added to the top first, a small normaliser would round away.
    return static_cast<float>((static_cast<double>(value) - top) - std::log(shiftedExpSum(values, count, stride, top)));
}

} // namespace auralex::half
