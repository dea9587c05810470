#pragma once

#include <cstdint>
#include <vector>

namespace sonexa {

// Linear interpolation from one frame grid to another, positions on half-frame centres, built once
// per (source length, target length) and applied to weight vectors of the source length.
// Thread rule: a plain value.
struct FrameResamplePlan {
    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    std::int64_t maxIndex = 0;
    std::int64_t targetCount = 0;

    // Both counts must be at least 1: OfflineDiarizationError (processingFailed) otherwise.
    static FrameResamplePlan make(std::int64_t sourceCount, std::int64_t targetCount);
    // targetCount values (none for empty weights); weights must be longer than maxIndex:
    // OfflineDiarizationError (processingFailed) otherwise. The sum is not rescaled.
    std::vector<float> apply(const std::vector<float>& weights) const;
};

} // namespace sonexa
