#pragma once

#include <cstdint>
#include <limits>

#include "platform/ml/MLMultiArray.h"

namespace sonexa::GreedyDecoding {

// The id with the highest score at the last step of [1, t, V] logits, read as 32-bit floats: the
// lowest id among equal maxima, never a NaN; 0 when V is 0 or nothing beats minus infinity.
inline std::int32_t choose(const platform::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3 || shape[1] < 1) return 0;
    const std::int64_t step = shape[1] - 1;
    const std::int64_t vocabulary = shape.back();
    float best = -std::numeric_limits<float>::infinity();
    std::int32_t chosen = 0;
    for (std::int64_t v = 0; v < vocabulary; ++v) {
        const auto score = static_cast<float>(logits.value({0, step, v}));
        if (score > best) {
            best = score;
            chosen = static_cast<std::int32_t>(v);
        }
    }
    return chosen;
}

} // namespace sonexa::GreedyDecoding
