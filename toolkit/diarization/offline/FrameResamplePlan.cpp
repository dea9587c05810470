/*
 * Resamples per-frame weights to another frame count by linear interpolation. make works out two
 * source indices and two weights for each target frame, and apply only multiplies and adds, so one
 * plan can serve many weight vectors.
 */
#include "toolkit/diarization/offline/FrameResamplePlan.h"

#include <cmath>
#include <string>

#include "toolkit/diarization/offline/OfflineDiarizationError.h"

namespace sonexa {

FrameResamplePlan FrameResamplePlan::make(std::int64_t sourceCount, std::int64_t targetCount) {
    if (sourceCount < 1 || targetCount < 1)
        throw OfflineDiarizationError::processingFailed("Cannot resample frame weights from " +
                                                        std::to_string(sourceCount) + " to " +
                                                        std::to_string(targetCount) + " frames");
    FrameResamplePlan plan;
    const auto size = static_cast<std::size_t>(targetCount);
    plan.lowerIndices.reserve(size);
    plan.upperIndices.reserve(size);
    plan.lowerWeights.reserve(size);
    plan.upperWeights.reserve(size);
    const float scale = static_cast<float>(targetCount) / static_cast<float>(sourceCount);
    const auto last = static_cast<float>(sourceCount - 1);
    for (std::int64_t i = 0; i < targetCount; ++i) {
        // Aligns frame centres rather than frame starts. From 4 to 2 frames the scale is 0.5, and
        // frame 0 falls at 0.5 / 0.5 - 0.5 = 0.5, halfway between sources 0 and 1. From 2 to 4,
        // frame 0 falls at -0.25 and is clamped to 0.
        float position = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        if (position <= 0)
            position = 0;
        else if (position > last)
            position = last;
        const auto lower = static_cast<std::int64_t>(std::floor(position));
        // At the last source frame both indices coincide and the fraction is 0, so nothing is read
        // past the end.
        const std::int64_t upper = std::min(sourceCount - 1, lower + 1);
        const float fraction = position - static_cast<float>(lower);
        plan.lowerIndices.push_back(lower);
        plan.upperIndices.push_back(upper);
        plan.lowerWeights.push_back(1 - fraction);
        plan.upperWeights.push_back(fraction);
        plan.maxIndex = std::max(plan.maxIndex, upper);
    }
    plan.targetCount = targetCount;
    return plan;
}

std::vector<float> FrameResamplePlan::apply(const std::vector<float>& weights) const {
    // Empty weights give an empty result, not targetCount zeros.
    if (weights.empty()) return {};
    // Guards the indexing only: any vector that reaches maxIndex is accepted, even if its length
    // differs from the planned source count.
    if (static_cast<std::int64_t>(weights.size()) <= maxIndex)
        throw OfflineDiarizationError::processingFailed("Frame weights of " + std::to_string(weights.size()) +
                                                        " values do not fit a resample plan reaching index " +
                                                        std::to_string(maxIndex));
    std::vector<float> out(static_cast<std::size_t>(targetCount));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float low = weights[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i];
        const float high = weights[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
        out[i] = low + high;
    }
    return out;
}

} // namespace sonexa
