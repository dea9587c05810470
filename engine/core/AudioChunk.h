#pragma once

#include <cstdint>
#include <vector>

namespace auralex {

// A piece of 16 kHz audio cut out of a longer recording.
struct AudioChunk {
    int64_t seekOffsetIndex = 0; // index of the first sample within the whole audio
    std::vector<float> audioSamples;

    bool operator==(const AudioChunk&) const = default;
};

} // namespace auralex
