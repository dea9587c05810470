#pragma once

#include <cstdint>

namespace sonexa {

// One speech region in seconds. A plain value.
struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    // Times x rate truncated toward zero; NaN gives 0 and values beyond the 64-bit range saturate.
    std::int64_t startSample(double sampleRate = 16000) const;
    std::int64_t endSample(double sampleRate = 16000) const;
    std::int64_t sampleCount(double sampleRate = 16000) const;

    bool operator==(const VadSegment&) const = default;
};

} // namespace sonexa
