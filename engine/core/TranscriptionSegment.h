#pragma once

#include "engine/core/JSONForm.h"
#include "engine/core/WordTiming.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace auralex {

// One timed piece of a transcription. Times are seconds from the start of the audio;
// seek is the sample index of the window that produced it.
struct TranscriptionSegment {
    int64_t id = 0;
    int64_t seek = 0;
    float start = 0;
    float end = 0;
    std::string text;
    std::vector<int64_t> tokens;
    // Per token, its log-probability keyed by its id.
    std::vector<std::map<int64_t, float>> tokenLogProbs;
    float temperature = 0;
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
    std::optional<std::vector<WordTiming>> words; // present when word timestamps were asked for

    float duration() const { return end - start; }
    bool operator==(const TranscriptionSegment&) const = default;
};

// "words" is left out when absent; token ids in "tokenLogProbs" are decimal-string keys.
AURALEX_JSON_FORM(TranscriptionSegment)

} // namespace auralex

template <>
struct std::hash<auralex::TranscriptionSegment> {
    size_t operator()(const auralex::TranscriptionSegment& segment) const;
};
