#pragma once

#include "platform/ml/MLModelConfiguration.h"

#include <optional>

namespace auralex {

// The processor units each of the engine's models is loaded with.
struct ModelComputeOptions {
    platform::MLComputeUnits melCompute = platform::MLComputeUnits::cpuAndGPU;
    // The Neural Engine default of current systems; there is no older system to fall back for here.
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
