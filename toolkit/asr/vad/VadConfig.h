#pragma once

#include "platform/ml/MLModelConfiguration.h"

namespace sonexa {

// Settings of the voice-activity detector. A plain value.
struct VadConfig {
    // A chunk is voice-active when its probability is at least this value; also the speech threshold
    // of segmentation and streaming when they configure no negative threshold.
    float defaultThreshold = 0.85f;
    // Stored only; nothing reads it.
    bool debugMode = false;
    platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;

    // `default` is a keyword here.
    static VadConfig defaultConfig() { return {}; }
    bool operator==(const VadConfig&) const = default;
};

} // namespace sonexa
