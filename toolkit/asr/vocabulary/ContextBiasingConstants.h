#pragma once

#include <cstdint>

// Thresholds and weights of vocabulary boosting, shared by the spotter, the rescorer and the readers.
namespace sonexa::ContextBiasingConstants {

// A token id of -1 matches any frame at no cost and does not count as a token.
inline constexpr std::int64_t wildcardTokenId = -1;
inline constexpr float defaultSpotterThreshold = -15.0f;
inline constexpr float defaultMinCtcScore = -12.0f;
inline constexpr float defaultTemperature = 1.0f;
inline constexpr float defaultBlankBias = 0.0f;
inline constexpr float defaultAlpha = 0.5f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
// A transcript word of 4 characters or fewer, shorter than this share of the term, needs a higher similarity.
inline constexpr float shortSpanLengthRatio = 0.75f;
inline constexpr float shortSpanMinSimilarity = 0.8f;
inline constexpr float stopwordSpanMinSimilarity = 0.85f;
inline constexpr float defaultCbw = 3.0f;
inline constexpr float defaultRescoringMinSimilarity = 0.5f;
inline constexpr double spanMarginSeconds = 0.5;
inline constexpr std::int64_t smallVocabularyMaxTerms = 10;

struct VocabSizeConfig {
    float minSimilarity = 0.0f;
    float cbw = 0.0f;
};

// Larger vocabularies need closer matches and a smaller boost to keep false replacements rare.
inline VocabSizeConfig vocabSizeConfig(std::int64_t termCount) {
    if (termCount <= smallVocabularyMaxTerms) return {0.5f, 3.0f};
    return {0.6f, 2.5f};
}

} // namespace sonexa::ContextBiasingConstants
