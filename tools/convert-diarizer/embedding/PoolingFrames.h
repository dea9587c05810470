#pragma once

#include <cstdint>
#include <vector>

namespace diarizerconvert {

// How the mask's frames weigh the frames that the embedding network pools. Both sequences cover the
// same ten seconds evenly, at different rates (589 mask frames, 125 pooled frames); a pooled frame's
// weight is the mask averaged over its span, each mask frame counting with the share of the span it
// covers. Short runs of speech therefore never fall between two pooled frames, and an all-ones mask
// gives every pooled frame the weight 1.
// Result [maskFrames, pooledFrames] row-major: weights = mask x matrix.
std::vector<float> maskToPooledFrames(int64_t maskFrames, int64_t pooledFrames);

} // namespace diarizerconvert
