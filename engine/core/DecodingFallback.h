#pragma once

#include "engine/core/DecodingOptions.h"

#include <optional>
#include <string>

namespace auralex {

// The verdict on one decoded window: decode it again at the next temperature, or not.
struct DecodingFallback {
    bool needsFallback = false;
    // "firstTokenLogProbThreshold", "silence", "compressionRatioThreshold" or "logProbThreshold".
    std::string fallbackReason;

    // The fallback rule. Tests in order, the first that applies decides; an absent threshold
    // skips its test; comparisons are strict, so NaN never triggers one. No value when none applies.
    static std::optional<DecodingFallback> make(const DecodingOptions& options, bool isFirstTokenLogProbTooLow,
                                                float noSpeechProb, float compressionRatio, float avgLogProb);

    bool operator==(const DecodingFallback&) const = default;
};

} // namespace auralex
