#pragma once

#include <cstdint>
#include <optional>

namespace sonexa {

enum class SortformerVariant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };

// Configuration of the Sortformer streaming diarizer: model geometry, chunking, the FIFO and speaker
// cache, the audio front end and the speaker-cache compression constants. The presets live in
// ModelNames::Sortformer::config; make() applies the construction rules to hand-set values.
// Thread rule: a plain value.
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

    // The settable values, defaulting to those of the fast presets.
    struct Settings {
        std::optional<SortformerVariant> modelVariant = std::nullopt;
        std::int64_t chunkLen = 6;
        std::int64_t chunkLeftContext = 1;
        std::int64_t chunkRightContext = 7;
        std::int64_t fifoLen = 40;
        std::int64_t spkcacheLen = 188;
        std::int64_t spkcacheUpdatePeriod = 31;
        std::int64_t spkcacheSilFramesPerSpk = 3;
        float silenceThreshold = 0.2f;
        float predScoreThreshold = 0.25f;
        float scoresBoostLatest = 0.05f;
        float strongBoostRate = 0.75f;
        float weakBoostRate = 1.5f;
        float minPosScoresRate = 0.5f;
        bool debugMode = false;
    };

    // chunkLen at least 1; spkcacheLen at least (spkcacheSilFramesPerSpk + 1) x 4; the update period
    // between chunkLen and fifoLen + chunkLen; the fixed fields set. Throws std::invalid_argument
    // naming the field when a derived size overflows 64 bits or a negative size is given.
    static SortformerConfig make(const Settings& settings);
    // The configuration of the fastV2_1 variant.
    static SortformerConfig defaultConfig();

    // subsamplingFactor x melStride / sampleRate in single precision: 0.08 s for every preset.
    float frameDurationSeconds() const;
    // Mel frames of a chunk with both contexts: the model's chunk input length.
    std::int64_t chunkFeatureFramesWithContext() const;
    std::int64_t chunkFeatureFrames() const { return subsamplingFactor * chunkLen; }
    // Whether a model loaded for one configuration serves the other: same input shapes.
    bool isCompatible(const SortformerConfig& other) const;

    bool operator==(const SortformerConfig&) const = default;
};

} // namespace sonexa
