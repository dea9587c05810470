#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "toolkit/shared/ml/ASRPerformanceMetrics.h"

namespace sonexa {

// One recognised token with its time span.
struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    // Keys equal the field names.
    nlohmann::ordered_json toJSON() const;
    // Throws nlohmann::json::exception when a key is missing or holds a value of the wrong kind.
    static TokenTiming fromJSON(const nlohmann::json& json);

    bool operator==(const TokenTiming&) const = default;
};

// The toolkit's recognition result. Thread rule: a plain value.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;
    double processingTime = 0;
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // Real-time factor: duration / processingTime in single precision; +infinity for a time of 0.
    float rtfx() const;
    // A copy with the text and both term lists replaced; everything else as it was.
    ASRResult replacingText(std::string newText, std::optional<std::vector<std::string>> detectedTerms,
                            std::optional<std::vector<std::string>> appliedTerms) const;

    // Keys equal the field names; an absent optional field leaves no key.
    nlohmann::ordered_json toJSON() const;
    // Requires "text", "confidence", "duration" and "processingTime"; an absent (or null) optional key
    // gives an absent field. Throws nlohmann::json::exception for a missing key or a wrong kind of value.
    static ASRResult fromJSON(const nlohmann::json& json);

    bool operator==(const ASRResult&) const = default;
};

} // namespace sonexa
