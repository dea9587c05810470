#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/ml/MLModel.h"
#include "toolkit/shared/ml/ANEMemoryOptimizer.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Per-frame activity of up to three local speakers, [batch][frame][speaker], each value 0 or 1.
using SegmentationActivities = std::vector<std::vector<std::vector<float>>>;

// Runs the segmentation model ("audio" [1, 1, 160000] -> "segments" [1, frames, 7] powerset
// scores) on one chunk and decodes the scores into local-speaker activities.
// Failures: DiarizerError(memoryAllocationFailed, processingFailed); the platform's prediction errors.
// Thread rule: const operations, safe from several threads at once (each call owns its arrays).
class SegmentationProcessor {
public:
    static constexpr int powersetClasses = 7;
    static constexpr int localSpeakers = 3;

    SegmentationProcessor();

    // Copies min(samples, chunkSize) samples into the model input (silence after them) and runs the model.
    std::pair<SegmentationActivities, std::shared_ptr<platform::MLFeatureProvider>> getSegments(
        std::span<const float> samples, const platform::MLModel& model, std::int64_t chunkSize) const;

    // Per frame, the local speakers of the class with the largest score (the first of equal
    // maxima). A class outside the powerset table leaves the frame silent.
    static SegmentationActivities decodePowersetSegments(const std::vector<std::vector<std::vector<float>>>& scores);

private:
    AppLogger logger_{"Segmentation"};
    ANEMemoryOptimizer memoryOptimizer_;
};

} // namespace sonexa
