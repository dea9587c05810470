#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "toolkit/asr/vocabulary/CustomVocabularyContext.h"
#include "toolkit/asr/vocabulary/CustomVocabularyTerm.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

class CtcModels;

// Finds vocabulary terms in per-frame CTC log-probabilities (rows in time order, one float per
// token id). A term's tokens are matched on strictly increasing frames; frames in between cost
// nothing; the score is the sum of matched log-probabilities over the number of real tokens.
// The id -1 is a wildcard that consumes a frame at no cost.
// Thread rule: an immutable value; every operation is a pure function of its arguments.
class CtcKeywordSpotter {
public:
    using LogProbs = std::vector<std::vector<float>>;

    struct CtcLogProbResult {
        LogProbs logProbs;
        double frameDuration = 0.0;
        std::int64_t totalFrames = 0;
        std::int64_t audioSamplesUsed = 0;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0.0f;
        std::int64_t totalFrames = 0;
        // Frame of the first matched token, and the frame just after the last one.
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
        double startTime = 0.0;
        double endTime = 0.0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        LogProbs logProbs;
        double frameDuration = 0.0;
        std::int64_t totalFrames = 0;
    };

    // (frames + 1) x (tokens + 1) matrices, row-major.
    struct Alignment {
        std::size_t columns = 0;
        std::vector<float> scores;
        std::vector<std::int64_t> startFrames;
        std::vector<std::int64_t> endFrames;
        float score(std::size_t t, std::size_t j) const { return scores[t * columns + j]; }
        std::int64_t start(std::size_t t, std::size_t j) const { return startFrames[t * columns + j]; }
        std::int64_t end(std::size_t t, std::size_t j) const { return endFrames[t * columns + j]; }
    };

    struct WindowScore {
        float score = 0.0f;
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
    };

    CtcKeywordSpotter(std::shared_ptr<const CtcModels> models, std::int64_t blankId);

    // Needs at least one row and one token; callers check both.
    static Alignment ctcWordSpot(const LogProbs& logProbs, const std::vector<std::int64_t>& tokens);
    static std::int64_t nonWildcardTokenCount(const std::vector<std::int64_t>& tokens);
    // Window frames are start inclusive, end exclusive; the window is clamped to the rows.
    WindowScore scoreTokensInWindow(const LogProbs& logProbs, const std::vector<std::int64_t>& tokens,
                                    std::int64_t startFrame, std::int64_t endFrame) const;
    std::vector<WindowScore> findDetections(const LogProbs& logProbs, const std::vector<std::int64_t>& tokens,
                                            bool mergeOverlapping, float threshold) const;
    // Sorts by start and folds spans that touch or overlap; the better score keeps its start.
    static std::vector<WindowScore> mergeOverlappingDetections(std::vector<WindowScore> detections);
    SpotKeywordsResult spotKeywordsInLogProbs(const LogProbs& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;

    const std::shared_ptr<const CtcModels>& models() const { return models_; }
    std::int64_t blankId() const { return blankId_; }
    std::int64_t sampleRate() const { return sampleRate_; }
    std::int64_t maxModelSamples() const { return maxModelSamples_; }
    std::int64_t chunkOverlapSamples() const { return chunkOverlapSamples_; }
    bool debugMode() const { return debugMode_; }
    float temperature() const { return temperature_; }
    float blankBias() const { return blankBias_; }

private:
    AppLogger logger_{"CtcKeywordSpotter"};
    std::shared_ptr<const CtcModels> models_;
    std::int64_t blankId_ = 0;
    std::int64_t sampleRate_ = 16000;
    std::int64_t maxModelSamples_ = 240000;
    std::int64_t chunkOverlapSamples_ = 32000;
    bool debugMode_ = false;
    float temperature_;
    float blankBias_;
};

} // namespace sonexa
