/*
 * Turns a compute-unit setting into its enumerator's name, or "unknown" for a number cast from
 * outside the enumeration.
 */
#include "platform/ml/MLModelConfiguration.h"

namespace platform {

std::string toString(MLComputeUnits computeUnits) {
    switch (computeUnits) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

} // namespace platform
