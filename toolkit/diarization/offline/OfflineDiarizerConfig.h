#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonexa {

// Every setting of the whole-recording diarizer, in six groups; a default-constructed value holds
// the defaults. Checked by validate() before every run. Thread rule: a plain value.
struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        std::int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;

        // windowDurationSeconds x sampleRate truncated toward zero (160000 by default); callers
        // rely on validate() having accepted the product.
        std::int64_t samplesPerWindow() const;
        // stepRatio x samplesPerWindow truncated toward zero, at least 1 (32000 by default).
        std::int64_t samplesPerStep() const;
    };

    // Whether the embedding of a mask like an earlier one of the same local speaker is reused.
    struct EmbeddingSkipStrategy {
        enum class Kind { maskSimilarity, none };
        Kind kind = Kind::none;
        float threshold = 0;
        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        static EmbeddingSkipStrategy none() { return {}; }
    };

    struct Embedding {
        std::int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy;
    };

    struct Clustering {
        double threshold = 0.6; // cosine similarity of the agglomerative cut
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;
    };

    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;
    };

    struct Export {
        std::optional<std::string> embeddingsPath;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export export_;

    // A copy with the two bounds set and no exact count.
    OfflineDiarizerConfig withSpeakerBounds(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum) const;
    // A copy with an exact count and no bounds.
    OfflineDiarizerConfig withSpeakerCount(std::int64_t count) const;

    // Throws OfflineDiarizationError (invalidConfiguration, invalidBatchSize) at the first rule broken.
    void validate() const;
};

// The shortest decimal text that reads back to the same value, as the diarizer's messages print it:
// 1.5, 0.0, -2.0, 1e-05, nan; a float in its own digits (0.6f is "0.6").
std::string shortestDiarizerDecimal(double value);
std::string shortestDiarizerDecimal(float value);

} // namespace sonexa
