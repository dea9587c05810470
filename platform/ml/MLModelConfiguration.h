#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The hardware a model may run on, with the platform's raw values. Accepted and recorded; everything
// runs on the CPU here.
enum class MLComputeUnits : int32_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
std::string toString(MLComputeUnits computeUnits);

// How a model is loaded. Thread rule: a plain value.
struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
};

} // namespace platform
