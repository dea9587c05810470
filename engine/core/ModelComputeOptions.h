#pragma once

#include "platform/ml/MLModelConfiguration.h"

#include <optional>

namespace auralex {

// The processor units each of the engine's models is loaded with. Here they choose no hardware:
// platform/ml records them with the model and computes every model on the CPU, so they change
// neither a result nor the speed.
struct ModelComputeOptions {
    platform::MLComputeUnits melCompute = platform::MLComputeUnits::cpuAndGPU;
    // One default on every system: as the units pick no hardware, no system needs another.
    platform::MLComputeUnits audioEncoderCompute = platform::MLComputeUnits::cpuAndNeuralEngine;
    platform::MLComputeUnits textDecoderCompute = platform::MLComputeUnits::cpuAndNeuralEngine;
    platform::MLComputeUnits prefillCompute = platform::MLComputeUnits::cpuOnly;

    ModelComputeOptions() = default;
    // An absent audioEncoderCompute takes the default above.
    ModelComputeOptions(platform::MLComputeUnits mel, std::optional<platform::MLComputeUnits> audioEncoder,
                        platform::MLComputeUnits textDecoder, platform::MLComputeUnits prefill)
        : melCompute(mel),
          audioEncoderCompute(audioEncoder.value_or(platform::MLComputeUnits::cpuAndNeuralEngine)),
          textDecoderCompute(textDecoder),
          prefillCompute(prefill) {}

    bool operator==(const ModelComputeOptions&) const = default;
};

} // namespace auralex
