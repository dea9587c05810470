#include "tools/convert-diarizer/embedding/PoolingFrames.h"

#include <algorithm>
#include <cstddef>

namespace diarizerconvert {

std::vector<float> maskToPooledFrames(int64_t maskFrames, int64_t pooledFrames) {
    std::vector<float> matrix(std::size_t(maskFrames * pooledFrames), 0.0f);
    // On a time axis of maskFrames x pooledFrames units, mask frame f spans [f P, (f + 1) P) and
    // pooled frame j spans [j M, (j + 1) M): whole numbers, so the shares are exact fractions.
    for (int64_t f = 0; f < maskFrames; ++f) {
        const int64_t begin = f * pooledFrames, end = begin + pooledFrames;
        for (int64_t j = begin / maskFrames; j < pooledFrames && j * maskFrames < end; ++j) {
            const int64_t overlap = std::min(end, (j + 1) * maskFrames) - std::max(begin, j * maskFrames);
            if (overlap > 0) matrix[std::size_t(f * pooledFrames + j)] = float(double(overlap) / double(maskFrames));
        }
    }
    return matrix;
}

} // namespace diarizerconvert
