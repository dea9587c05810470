#pragma once

// Eight single-precision values at a time, for the loops that run once per decoder step over
// thousands of scores or logits (softmax, log-sum-exp): with AVX2, FMA and F16C, which
// hasVectorUnits() tells the CPU has; callers keep a plain loop for CPUs without them.

#include "platform/ml/MLMultiArrayDataType.h"

#include <immintrin.h>

namespace platform::vectormath {

inline bool hasVectorUnits() {
    static const bool supported =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return supported;
}

__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const Float16* values) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
}

// exp(x) for x <= 0, to a few units in the last place (NaN stays NaN): Cody and Waite's reduction by
// ln 2 and a polynomial on what remains. Below -87.3 the result would be subnormal, and is zero.
__attribute__((target("avx2,fma,f16c"))) inline __m256 expNonPositive(__m256 x) {
    const __m256 lowest = _mm256_set1_ps(-87.3f);
    const __m256 underflows = _mm256_cmp_ps(x, lowest, _CMP_LT_OQ);
    x = _mm256_max_ps(lowest, x); // NaN in x comes through
    const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(underflows, _mm256_mul_ps(y, _mm256_castsi256_ps(exponent)));
}

// Each of `rows` rows of `columns` values replaced by its softmax, in place.
void softmaxRows(float* values, int64_t rows, int64_t columns);

} // namespace platform::vectormath
