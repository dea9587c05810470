#pragma once

#include "engine/core/ChunkingStrategy.h"
#include "engine/core/Constants.h"
#include "engine/core/DecodingTask.h"
#include "engine/core/JSONForm.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace auralex {

// Every per-call choice of a transcription. A plain value: copy it into each call.
struct DecodingOptions {
    // The initialiser's arguments: the same fields, of which three may be left out.
    struct Arguments {
        bool verbose = false;
        DecodingTask task = DecodingTask::transcribe;
        std::optional<std::string> language;
        float temperature = 0.0f;
        float temperatureIncrementOnFallback = 0.2f;
        int64_t temperatureFallbackCount = 5;
        int64_t sampleLength = Constants::defaultSampleLength;
        int64_t topK = 5;
        bool usePrefillPrompt = true;
        bool usePrefillCache = true;
        std::optional<bool> detectLanguage;          // absent: !usePrefillPrompt
        bool skipSpecialTokens = false;
        bool withoutTimestamps = false;
        bool wordTimestamps = false;
        std::optional<float> maxInitialTimestamp;
        std::optional<int64_t> maxWindowSeek;
        std::vector<float> clipTimestamps;
        float windowClipTime = 1.0f;
        std::optional<std::vector<int64_t>> promptTokens;
        std::optional<std::vector<int64_t>> prefixTokens;
        bool suppressBlank = false;
        std::optional<std::vector<int64_t>> supressTokens; // absent: empty
        // Text that compresses better than this repeats itself (a decoder caught in a loop): decode again hotter.
        std::optional<float> compressionRatioThreshold = 2.4f;
        // A mean token log-probability below this means the decoder was guessing: decode again hotter.
        std::optional<float> logProbThreshold = -1.0f;
        // A first token this unlikely dooms the window, so the attempt stops after one step instead of running on.
        std::optional<float> firstTokenLogProbThreshold = -1.5f;
        // Above this no-speech probability (unless the text is confident) the window is silence and skipped, not retried.
        std::optional<float> noSpeechThreshold = 0.6f;
        std::optional<int64_t> concurrentWorkerCount;  // absent: 16
        std::optional<ChunkingStrategy> chunkingStrategy;
    };

    DecodingOptions() : DecodingOptions(Arguments{}) {}
    explicit DecodingOptions(const Arguments& arguments);

    bool verbose;
    DecodingTask task;
    std::optional<std::string> language;
    float temperature;
    float temperatureIncrementOnFallback;
    int64_t temperatureFallbackCount;
    int64_t sampleLength;
    int64_t topK;
    bool usePrefillPrompt;
    bool usePrefillCache;
    bool detectLanguage;
    bool skipSpecialTokens;
    bool withoutTimestamps;
    bool wordTimestamps;
    std::optional<float> maxInitialTimestamp;
    std::optional<int64_t> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime;
    std::optional<std::vector<int64_t>> promptTokens;
    std::optional<std::vector<int64_t>> prefixTokens;
    bool suppressBlank;
    std::vector<int64_t> supressTokens; // the key is spelled "supressTokens"
    std::optional<float> compressionRatioThreshold;
    std::optional<float> logProbThreshold;
    std::optional<float> firstTokenLogProbThreshold;
    std::optional<float> noSpeechThreshold;
    int64_t concurrentWorkerCount;
    std::optional<ChunkingStrategy> chunkingStrategy;

    // The temperatures tried for one window, in half precision: entry i is
    // half(temperature) + half(half(i) * half(increment)). A negative fallback count
    // counts as 0, so there is always at least one entry.
    std::vector<_Float16> temperatureSchedule() const;

    bool operator==(const DecodingOptions&) const = default;
};

// Keys are the field names; absent fields are left out. Decoding requires every field that
// cannot be absent and applies none of the initialiser's replacements.
AURALEX_JSON_FORM(DecodingOptions)

} // namespace auralex
