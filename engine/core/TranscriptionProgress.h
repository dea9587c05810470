#pragma once

#include "engine/core/TranscriptionTimings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace auralex {

// What a progress callback sees while a window is decoded.
struct TranscriptionProgress {
    TranscriptionTimings timings;
    std::string text; // decoded so far in the current window
    std::vector<int64_t> tokens;
    std::optional<float> temperature;
    std::optional<float> avgLogprob;
    std::optional<float> compressionRatio;
    int64_t windowId = 0;
};

} // namespace auralex
