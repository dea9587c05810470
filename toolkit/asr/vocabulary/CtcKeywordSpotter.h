#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "toolkit/asr/vocabulary/ContextBiasingConstants.h"

#include "toolkit/asr/vocabulary/CustomVocabularyContext.h"
#include "toolkit/asr/vocabulary/CustomVocabularyTerm.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

struct CtcModels;

// Finds vocabulary terms in per-frame CTC log-probabilities (rows in time order, one float per
// token id). A term's tokens are matched on strictly increasing frames; frames in between cost
// nothing; the score is the sum of matched log-probabilities over the number of real tokens.
// The id -1 is a wildcard that consumes a frame at no cost.
//
// The log-probabilities of audio (16 kHz mono) come from the CTC pair, one pass per 240000 samples:
//   mel model:  "audio" float32 or float16, [240000] or [1, 240000] as declared, zero past the
//               valid samples; "audio_length" int32 [1] -> "melspectrogram_features" (any shape;
//               rank 4 carries its frame count in dimension 2), optional "mel_length" int32 [1].
//   encoder:    "melspectrogram_features", "mel_length" int32 [1], "input_1" float16 [1, 1, 1, 1]
//               (1.0) -> "ctc_head_raw_output" logits, else "ctc_head_output" probabilities;
//               rank 3 is [1, T, V], rank 4 is [1, V, 1, T].
// Longer audio runs in passes 208000 samples apart whose 2-s overlaps are averaged.
// Errors: ASRError::processingFailed for a missing or malformed feature; the platform's model
// errors pass through; a stop request ends long audio with platform::CancellationError.
// Thread rule: an immutable value; every operation may run on any thread, concurrently.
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

    CtcKeywordSpotter(std::shared_ptr<const CtcModels> models, std::int64_t blankId,
                      float temperature = ContextBiasingConstants::defaultTemperature,
                      float blankBias = ContextBiasingConstants::defaultBlankBias);

    // Empty audio gives the empty result without running a model.
    SpotKeywordsResult spotKeywords(std::span<const float> samples, const CustomVocabularyContext& customVocabulary,
                                    std::optional<float> minScore = std::nullopt,
                                    const std::stop_token& stop = {}) const;
    // Audio of any length; the stop request is checked before each pass.
    CtcLogProbResult computeChunkedCtcLogProbs(std::span<const float> samples, const std::stop_token& stop = {}) const;
    // One pass over the first `maxModelSamples` samples at most.
    CtcLogProbResult runChunk(std::span<const float> samples) const;

    // Every row through logSoftmax, then the blank lowered by `blankBias`.
    static LogProbs applyLogSoftmax(const LogProbs& logits, std::int64_t blankId, float temperature, float blankBias);
    static std::vector<float> logSoftmax(std::vector<float> row, float temperature);
    // A full pass block of the mel model's declared rank and element type: the samples, then zeros.
    std::shared_ptr<platform::MLMultiArray> makeAudioInput(std::span<const float> samples) const;
    // Rows of a rank-3 or rank-4 head; `probabilities` for the "ctc_head_output" form.
    LogProbs logProbsFromOutput(const platform::MLMultiArray& output, bool probabilities) const;
    // Drops the rows that only cover the padding of a pass; at least one row stays.
    LogProbs trimToValidFrames(LogProbs rows, std::int64_t validSamples) const;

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

    LogProbs rowsFromProbabilities(const platform::MLMultiArray& output, std::int64_t frames,
                                   std::int64_t vocabulary, bool rank4) const;
};

} // namespace sonexa
