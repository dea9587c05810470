/*
 * Collects clip boundaries as one flat list of sample positions, fills it up to an even length and
 * cuts it into pairs, without sorting them or limiting them to the audio's length.
 */
#include "engine/decoding/SeekClips.h"

#include <cmath>

namespace auralex {

std::vector<std::pair<int64_t, int64_t>> prepareSeekClips(const DecodingOptions& options, int64_t totalSamples) {
    std::vector<int64_t> points;
    for (float seconds : options.clipTimestamps) {
        const double samples = std::round(static_cast<double>(seconds) * 16000.0);
        // The range is checked before the cast, since converting an out-of-range double to an
        // integer is undefined.
        points.push_back(std::isfinite(samples) && std::fabs(samples) < 9.0e18 ? static_cast<int64_t>(samples) : 0);
    }
    if (points.empty()) points = {0, totalSamples};
    // For example, timestamps 1, 2.5 and 4 with a total of 80000 give (16000, 40000) and (64000,
    // 80000).
    if (points.size() % 2 == 1) points.push_back(totalSamples);
    std::vector<std::pair<int64_t, int64_t>> clips;
    for (std::size_t i = 0; i + 1 < points.size(); i += 2) clips.emplace_back(points[i], points[i + 1]);
    return clips;
}

} // namespace auralex
