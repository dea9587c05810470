#pragma once

#include "engine/core/DecodingCache.h"
#include "engine/core/DecodingFallback.h"
#include "engine/core/TranscriptionTimings.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace auralex {

// The outcome of decoding one window at one temperature.
struct DecodingResult {
    std::string language;
    std::map<std::string, float> languageProbs;
    std::vector<int64_t> tokens;
    std::vector<std::map<int64_t, float>> tokenLogProbs;
    std::string text;
    float avgLogProb = 0;
    float noSpeechProb = 0;
    float temperature = 0;
    float compressionRatio = 0;
    std::optional<DecodingCache> cache;
    std::optional<TranscriptionTimings> timings;
    std::optional<DecodingFallback> fallback;

    // Empty texts and lists, zero numbers, nothing else.
    static DecodingResult emptyResults() { return {}; }
};

} // namespace auralex
