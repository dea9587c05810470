#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sonexa {

// Timing and resource figures a recognizer may attach to its result.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;

    std::string summary() const;
    // Keys in field order; gpuUtilization left out when absent.
    nlohmann::ordered_json toJSON() const;
    // Throws nlohmann::json::exception when a required key is missing or has the wrong type.
    static ASRPerformanceMetrics fromJSON(const nlohmann::json& json);

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

} // namespace sonexa
