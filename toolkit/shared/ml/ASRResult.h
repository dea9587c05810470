#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/shared/ml/ASRPerformanceMetrics.h"

namespace sonexa {

// One recognised token with its time span.
struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

// The toolkit's recognition result.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;
    double processingTime = 0;
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    bool operator==(const ASRResult&) const = default;
};

} // namespace sonexa
