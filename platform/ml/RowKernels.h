#pragma once

// Internal to platform/ml: the inner loops of the one-token operators (RowProducts, the single-query
// attention), over matrices of float32 or float16 whose rows may lie apart in memory (a slice of a
// cache) but whose columns are contiguous. Float16 values are widened as they are read; sums are
// float32. The vector forms need AVX2, FMA and F16C; hasVectorUnits() tells whether the CPU has them,
// and the plain forms compute the same sums otherwise.

#include "platform/ml/MLMultiArrayDataType.h"
#include "platform/ml/VectorMath.h"

#include <algorithm>
#include <cstdint>

#include <immintrin.h>

namespace platform::rowkernels {

inline float widen(float value) { return value; }
inline float widen(Float16 value) { return static_cast<float>(value); }

using vectormath::hasVectorUnits;
using vectormath::load8;

__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const float* values) { return _mm256_loadu_ps(values); }

__attribute__((target("avx2,fma,f16c"))) inline float horizontalSum(__m256 v) {
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// How many rows ahead of a group of four the next rows are fetched, in whole groups, about 8 KB: the
// rows of these products are short (1 KB for 512 float16 columns), too short for the processor's own
// prefetcher to find the next ones in time, and a core read the weights at half the speed it can
// (the logits product on one core: 20 GB/s; fetching 4 KB ahead 30-34, 8 KB 37-40, 16 KB 37).
inline int64_t rowsAhead(int64_t rowStride, int64_t elementBytes) {
    constexpr int64_t distance = 8192;
    const int64_t groupBytes = 4 * std::max<int64_t>(1, rowStride * elementBytes);
    return 4 * std::max<int64_t>(1, (distance + groupBytes - 1) / groupBytes);
}

// Asks for the cache line at `offset` bytes into each of four rows, `stride` bytes apart. Inlined
// always: GCC 12 takes a function of prefetches alone for one without effects and drops its calls.
__attribute__((always_inline)) inline void prefetchFour(const char* row, int64_t stride, int64_t offset) {
    __builtin_prefetch(row + offset, 0, 3);
    __builtin_prefetch(row + stride + offset, 0, 3);
    __builtin_prefetch(row + 2 * stride + offset, 0, 3);
    __builtin_prefetch(row + 3 * stride + offset, 0, 3);
}

// out[r] = sum over k of matrix[r][k] * x[k], for the rows begin..end-1.
template <typename Element>
void rowDotsPlain(const float* x, const Element* matrix, int64_t rowStride, int64_t columns, int64_t begin, int64_t end,
                  float* out) {
    for (int64_t r = begin; r < end; ++r) {
        const Element* row = matrix + r * rowStride;
        float sum = 0.0f;
        for (int64_t k = 0; k < columns; ++k) sum += widen(row[k]) * x[k];
        out[r] = sum;
    }
}

// Four rows at a time share each load of x; the tail of a row past a multiple of 8 is summed plainly.
template <typename Element>
__attribute__((target("avx2,fma,f16c"))) void rowDotsVector(const float* x, const Element* matrix, int64_t rowStride,
                                                             int64_t columns, int64_t begin, int64_t end, float* out) {
    const int64_t vectorColumns = columns - columns % 8;
    constexpr int64_t size = sizeof(Element);
    const int64_t ahead = rowsAhead(rowStride, size);
    int64_t r = begin;
    for (; r + 4 <= end; r += 4) {
        const Element* r0 = matrix + r * rowStride;
        const Element* r1 = r0 + rowStride;
        const Element* r2 = r1 + rowStride;
        const Element* r3 = r2 + rowStride;
        const char* next = r + ahead + 4 <= end ? reinterpret_cast<const char*>(r0 + ahead * rowStride) : nullptr;
        // Two sums per row over alternate blocks of 8: eight independent chains of additions keep the
        // multiply-add units busy where four would wait on each other's latency.
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
        int64_t k = 0;
        for (; k + 16 <= vectorColumns; k += 16) {
            if (next && k * size % 64 == 0) prefetchFour(next, rowStride * size, k * size);
            const __m256 xs = _mm256_loadu_ps(x + k);
            const __m256 ys = _mm256_loadu_ps(x + k + 8);
            a0 = _mm256_fmadd_ps(load8(r0 + k), xs, a0);
            a1 = _mm256_fmadd_ps(load8(r1 + k), xs, a1);
            a2 = _mm256_fmadd_ps(load8(r2 + k), xs, a2);
            a3 = _mm256_fmadd_ps(load8(r3 + k), xs, a3);
            b0 = _mm256_fmadd_ps(load8(r0 + k + 8), ys, b0);
            b1 = _mm256_fmadd_ps(load8(r1 + k + 8), ys, b1);
            b2 = _mm256_fmadd_ps(load8(r2 + k + 8), ys, b2);
            b3 = _mm256_fmadd_ps(load8(r3 + k + 8), ys, b3);
        }
        for (; k < vectorColumns; k += 8) {
            const __m256 xs = _mm256_loadu_ps(x + k);
            a0 = _mm256_fmadd_ps(load8(r0 + k), xs, a0);
            a1 = _mm256_fmadd_ps(load8(r1 + k), xs, a1);
            a2 = _mm256_fmadd_ps(load8(r2 + k), xs, a2);
            a3 = _mm256_fmadd_ps(load8(r3 + k), xs, a3);
        }
        float sums[4] = {horizontalSum(_mm256_add_ps(a0, b0)), horizontalSum(_mm256_add_ps(a1, b1)),
                         horizontalSum(_mm256_add_ps(a2, b2)), horizontalSum(_mm256_add_ps(a3, b3))};
        const Element* rows[4] = {r0, r1, r2, r3};
        for (int i = 0; i < 4; ++i) {
            for (int64_t k = vectorColumns; k < columns; ++k) sums[i] += widen(rows[i][k]) * x[k];
            out[r + i] = sums[i];
        }
    }
    for (; r < end; ++r) {
        const Element* row = matrix + r * rowStride;
        __m256 a = _mm256_setzero_ps();
        for (int64_t k = 0; k < vectorColumns; k += 8) a = _mm256_fmadd_ps(load8(row + k), _mm256_loadu_ps(x + k), a);
        float sum = horizontalSum(a);
        for (int64_t k = vectorColumns; k < columns; ++k) sum += widen(row[k]) * x[k];
        out[r] = sum;
    }
}

template <typename Element>
void rowDots(const float* x, const Element* matrix, int64_t rowStride, int64_t columns, int64_t begin, int64_t end,
             float* out) {
    if (hasVectorUnits()) rowDotsVector(x, matrix, rowStride, columns, begin, end, out);
    else rowDotsPlain(x, matrix, rowStride, columns, begin, end, out);
}

// sums[k] += sum over r of coefficients[r] * matrix[r][k], for r in 0..rows-1 in order.
template <typename Element>
void accumulateRowsPlain(float* sums, const float* coefficients, const Element* matrix, int64_t rowStride,
                         int64_t columns, int64_t rows) {
    for (int64_t r = 0; r < rows; ++r) {
        const Element* row = matrix + r * rowStride;
        for (int64_t k = 0; k < columns; ++k) sums[k] += coefficients[r] * widen(row[k]);
    }
}

// Four rows per pass over `sums`, which stays in the first-level cache for any row length used here.
template <typename Element>
__attribute__((target("avx2,fma,f16c"))) void accumulateRowsVector(float* sums, const float* coefficients,
                                                                    const Element* matrix, int64_t rowStride,
                                                                    int64_t columns, int64_t rows) {
    const int64_t vectorColumns = columns - columns % 8;
    constexpr int64_t size = sizeof(Element);
    const int64_t ahead = rowsAhead(rowStride, size);
    int64_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const Element* r0 = matrix + r * rowStride;
        const Element* r1 = r0 + rowStride;
        const Element* r2 = r1 + rowStride;
        const Element* r3 = r2 + rowStride;
        const char* next = r + ahead + 4 <= rows ? reinterpret_cast<const char*>(r0 + ahead * rowStride) : nullptr;
        const __m256 c0 = _mm256_set1_ps(coefficients[r]), c1 = _mm256_set1_ps(coefficients[r + 1]);
        const __m256 c2 = _mm256_set1_ps(coefficients[r + 2]), c3 = _mm256_set1_ps(coefficients[r + 3]);
        for (int64_t k = 0; k < vectorColumns; k += 8) {
            if (next && k * size % 64 == 0) prefetchFour(next, rowStride * size, k * size);
            __m256 s = _mm256_loadu_ps(sums + k);
            s = _mm256_fmadd_ps(c0, load8(r0 + k), s);
            s = _mm256_fmadd_ps(c1, load8(r1 + k), s);
            s = _mm256_fmadd_ps(c2, load8(r2 + k), s);
            s = _mm256_fmadd_ps(c3, load8(r3 + k), s);
            _mm256_storeu_ps(sums + k, s);
        }
        for (int64_t k = vectorColumns; k < columns; ++k) {
            sums[k] += coefficients[r] * widen(r0[k]);
            sums[k] += coefficients[r + 1] * widen(r1[k]);
            sums[k] += coefficients[r + 2] * widen(r2[k]);
            sums[k] += coefficients[r + 3] * widen(r3[k]);
        }
    }
    for (; r < rows; ++r) {
        const Element* row = matrix + r * rowStride;
        const __m256 c = _mm256_set1_ps(coefficients[r]);
        for (int64_t k = 0; k < vectorColumns; k += 8)
            _mm256_storeu_ps(sums + k, _mm256_fmadd_ps(c, load8(row + k), _mm256_loadu_ps(sums + k)));
        for (int64_t k = vectorColumns; k < columns; ++k) sums[k] += coefficients[r] * widen(row[k]);
    }
}

template <typename Element>
void accumulateRows(float* sums, const float* coefficients, const Element* matrix, int64_t rowStride, int64_t columns,
                    int64_t rows) {
    if (hasVectorUnits()) accumulateRowsVector(sums, coefficients, matrix, rowStride, columns, rows);
    else accumulateRowsPlain(sums, coefficients, matrix, rowStride, columns, rows);
}

} // namespace platform::rowkernels
