#pragma once

#include <cstdint>
#include <vector>

namespace diarizerconvert {

// Which mask frame weighs each frame that the embedding network pools. Both sequences cover the same
// ten seconds evenly, at different rates (589 mask frames, 125 pooled frames). The published model's
// pooling resizes its weights to the pooled frames by nearest frame, the way PyTorch's "nearest"
// interpolation picks them: pooled frame i takes mask frame floor(i x maskFrames / pooledFrames),
// with the ratio in single precision as PyTorch computes it, so the mask frames between two picked
// ones carry no weight at all. Result: one mask frame index per pooled frame.
std::vector<int64_t> nearestMaskFrames(int64_t maskFrames, int64_t pooledFrames);

} // namespace diarizerconvert
