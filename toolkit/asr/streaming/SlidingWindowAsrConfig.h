#pragma once

#include <cstdint>

namespace sonexa {

// Window geometry and confirmation rule of the sliding-window recogniser; durations in seconds.
// Thread rule: a plain value.
struct SlidingWindowAsrConfig {
    double chunkSeconds = 15.0;
    double hypothesisChunkSeconds = 2.0; // carried; no operation reads it
    double leftContextSeconds = 10.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;
    double confirmationThreshold = 0.85;

    static SlidingWindowAsrConfig standard() { return {15.0, 2.0, 10.0, 2.0, 10.0, 0.85}; }
    static SlidingWindowAsrConfig lowLatency() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8}; }
    // Left context 10 s, right context 2 s, 10 s before confirmation, hypothesis min(chunk / 2, 1).
    static SlidingWindowAsrConfig withChunk(double chunkSeconds, double confirmationThreshold);
    static SlidingWindowAsrConfig withThreshold(double confirmationThreshold, double chunkSeconds) {
        return withChunk(chunkSeconds, confirmationThreshold);
    }

    // Samples at 16 kHz, truncated toward zero.
    std::int64_t chunkSamples() const;
    std::int64_t leftContextSamples() const;
    std::int64_t rightContextSamples() const;

    // Throws SlidingWindowAsrError(invalidConfiguration) naming the field: durations must be finite,
    // the chunk at least one encoder frame (80 ms), the contexts not negative, and all of them small
    // enough to count in samples.
    void validate() const;
};

} // namespace sonexa
