#pragma once

#include <vector>

namespace sonexa {

// The recurrent state the detector carries from chunk to chunk. A plain value.
struct VadState {
    static constexpr std::size_t stateSize = 128;
    static constexpr std::size_t contextSize = 64;

    std::vector<float> hiddenState;
    std::vector<float> cellState;
    // The last 64 input samples of the previous chunk.
    std::vector<float> context;

    // 128, 128 and 64 zeros.
    static VadState initial() {
        return {std::vector<float>(stateSize, 0.0f), std::vector<float>(stateSize, 0.0f),
                std::vector<float>(contextSize, 0.0f)};
    }
    bool operator==(const VadState&) const = default;
};

// The detector's answer for one chunk.
struct VadResult {
    float probability = 0;
    // probability >= VadConfig::defaultThreshold
    bool isVoiceActive = false;
    double processingTime = 0; // seconds
    VadState outputState;      // to feed into the next chunk
    bool operator==(const VadResult&) const = default;
};

} // namespace sonexa
