#include "engine/decoding/HalfMath.h"

#include <cmath>
#include <limits>
#include <vector>

namespace auralex::half {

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
