/*
 * Scales each pooled index by a float ratio and rounds down to get its mask frame.
 */
#include "conversion/diarizer/embedding/PoolingFrames.h"

#include <algorithm>
#include <cmath>

namespace diarizerconvert {

std::vector<int64_t> nearestMaskFrames(int64_t maskFrames, int64_t pooledFrames) {
    std::vector<int64_t> frames;
    if (maskFrames <= 0 || pooledFrames <= 0) return frames;
    frames.reserve(static_cast<std::size_t>(pooledFrames));
    const float scale = static_cast<float>(maskFrames) / static_cast<float>(pooledFrames);
    // With 589 and 125 the ratio is 4.712, so frames 1 and 2 take 4 and 9.
    for (int64_t i = 0; i < pooledFrames; ++i)
        frames.push_back(std::min(static_cast<int64_t>(std::floor(static_cast<float>(i) * scale)), maskFrames - 1));
    return frames;
}

} // namespace diarizerconvert
