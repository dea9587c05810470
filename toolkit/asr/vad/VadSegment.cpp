#include "toolkit/asr/vad/VadSegment.h"

#include <cmath>
#include <limits>

namespace sonexa {

namespace {

std::int64_t truncatedSamples(double seconds, double sampleRate) {
    const double samples = seconds * sampleRate;
    if (std::isnan(samples)) return 0;
    // 2^63 is exactly representable; everything at or beyond it (either sign) saturates.
    constexpr double limit = 9223372036854775808.0;
    if (samples >= limit) return std::numeric_limits<std::int64_t>::max();
    if (samples <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(samples);
}

} // namespace

std::int64_t VadSegment::startSample(double sampleRate) const { return truncatedSamples(startTime, sampleRate); }

std::int64_t VadSegment::endSample(double sampleRate) const { return truncatedSamples(endTime, sampleRate); }

std::int64_t VadSegment::sampleCount(double sampleRate) const {
    const std::int64_t start = startSample(sampleRate);
    const std::int64_t end = endSample(sampleRate);
    // Saturated ends of opposite signs would overflow the plain difference.
    std::int64_t count = 0;
    if (__builtin_sub_overflow(end, start, &count))
        return end > start ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return count;
}

} // namespace sonexa
