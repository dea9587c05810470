#pragma once

#include <cstdint>
#include <optional>

namespace sonexa {

enum class SortformerVariant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };

// Configuration of the Sortformer streaming diarizer; every field is given by whoever builds it.
struct SortformerConfig {
    std::optional<SortformerVariant> modelVariant;
    std::int64_t numSpeakers = 0;
    std::int64_t preEncoderDims = 0;
    std::int64_t subsamplingFactor = 0;
    std::int64_t chunkLen = 0;
    std::int64_t chunkLeftContext = 0;
    std::int64_t chunkRightContext = 0;
    std::int64_t fifoLen = 0;
    std::int64_t spkcacheLen = 0;
    std::int64_t spkcacheUpdatePeriod = 0;
    std::int64_t spkcacheSilFramesPerSpk = 0;
    bool debugMode = false;
    std::int64_t sampleRate = 0;
    std::int64_t melWindow = 0;
    std::int64_t melStride = 0;
    std::int64_t melFeatures = 0;
    float silenceThreshold = 0;
    float predScoreThreshold = 0;
    float scoresBoostLatest = 0;
    float strongBoostRate = 0;
    float weakBoostRate = 0;
    float minPosScoresRate = 0;
    std::int64_t maxIndex = 0;

    bool operator==(const SortformerConfig&) const = default;
};

} // namespace sonexa
