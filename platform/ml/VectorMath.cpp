/*
 * Replaces each row of a matrix by its softmax, in place: find the row's maximum, exponentiate the
 * differences from it while summing, then divide by the sum. softmaxRows chooses the eight-lane or
 * the plain version by CPU support. Rows are independent of each other.
 */
#include "platform/ml/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::vectormath {
namespace {

__attribute__((target("avx2,fma,f16c"))) void softmaxRowVector(float* row, int64_t columns) {
    // With 19 columns, 16 go through the vectors and 3 through the scalar loops.
    const int64_t vectorColumns = columns - columns % 8;
    __m256 top8 = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    for (int64_t k = 0; k < vectorColumns; k += 8) top8 = _mm256_max_ps(_mm256_loadu_ps(row + k), top8);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, top8);
    float top = *std::max_element(lanes, lanes + 8);
    for (int64_t k = vectorColumns; k < columns; ++k) top = std::max(top, row[k]);
    const __m256 shift = _mm256_set1_ps(top);
    __m256 sum8 = _mm256_setzero_ps();
    for (int64_t k = 0; k < vectorColumns; k += 8) {
        // The shift keeps arguments at or below zero, as expNonPositive requires.
        const __m256 term = expNonPositive(_mm256_sub_ps(_mm256_loadu_ps(row + k), shift));
        _mm256_storeu_ps(row + k, term);
        sum8 = _mm256_add_ps(sum8, term);
    }
    _mm256_store_ps(lanes, sum8);
    float sum = 0;
    for (const float lane : lanes) sum += lane;
    for (int64_t k = vectorColumns; k < columns; ++k) {
        row[k] = std::exp(row[k] - top);
        sum += row[k];
    }
    const __m256 scale = _mm256_set1_ps(1.0f / sum);
    for (int64_t k = 0; k < vectorColumns; k += 8)
        _mm256_storeu_ps(row + k, _mm256_mul_ps(_mm256_loadu_ps(row + k), scale));
    for (int64_t k = vectorColumns; k < columns; ++k) row[k] /= sum;
}

void softmaxRowPlain(float* row, int64_t columns) {
    const float top = *std::max_element(row, row + columns);
    float sum = 0;
    for (int64_t k = 0; k < columns; ++k) {
        // Unshifted, 1000 and 999 would overflow float; shifted to 0 and -1 they give 1 and 0.368,
        // then 0.731 and 0.269.
        row[k] = std::exp(row[k] - top);
        sum += row[k];
    }
    for (int64_t k = 0; k < columns; ++k) row[k] /= sum;
}

} // namespace

void softmaxRows(float* values, int64_t rows, int64_t columns) {
    // softmaxRowPlain dereferences max_element's result, so it needs at least one column.
    if (columns <= 0) return;
    for (int64_t r = 0; r < rows; ++r) {
        if (hasVectorUnits())
            softmaxRowVector(values + r * columns, columns);
        else
            softmaxRowPlain(values + r * columns, columns);
    }
}

} // namespace platform::vectormath
