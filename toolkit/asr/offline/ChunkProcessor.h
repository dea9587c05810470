#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "toolkit/shared/audio/AudioSampleSource.h"
#include "toolkit/shared/ml/ASRResult.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/shared/text/Language.h"

namespace sonexa {

class AsrManager;

// One decoded token: id, global encoder frame, confidence, duration in frames.
struct TokenTuple {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;
    float confidence = 0;
    std::int64_t duration = 0;
    bool operator==(const TokenTuple&) const = default;
};

// Transcribes audio longer than one model pass: overlapping chunks of just under 15 s (186 frames),
// 2 s apart at the overlap, each read with one frame of context before it (except the first),
// decoded on up to ASRConfig::parallelChunkConcurrency worker threads (each an AsrManager over the
// same loaded models) with a fresh decoder state per chunk, then merged at the overlaps into one
// token stream. Chunks are read from the source only when a worker is free for them, so a
// disk-backed source is never read whole.
// Token frames: frame 0 of a chunk's pass is the frame at chunkStart - context, so a token on frame t
// of that pass is global frame t + (chunkStart - context) / 1280.
// Thread rule: a value for one processing call; the call runs its chunk threads itself and joins
// them before it returns or throws.
class ChunkProcessor {
public:
    using ProgressHandler = std::function<void(double)>;

    // Throws std::domain_error when overlapSeconds x 16000 is negative, not finite or beyond 64 bits.
    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples, AppLogger logger,
                   double overlapSeconds, std::int64_t melContextSamples);

    // Throws the first chunk's error after the others have stopped, or DecodingCancelled on a stop request.
    ASRResult process(AsrManager& recognizer, std::chrono::steady_clock::time_point startTime,
                      const ProgressHandler& progressHandler, const std::optional<Language>& language,
                      std::stop_token stop = {}) const;

    std::int64_t chunkSamples() const { return chunkSamples_; }
    std::int64_t overlapSamples() const { return overlapSamples_; }
    std::int64_t strideSamples() const { return strideSamples_; }
    std::int64_t totalSamples() const { return totalSamples_; }

    struct TaskResult {
        std::int64_t index = 0;
        std::vector<TokenTuple> tokens;
        std::int64_t workerIndex = 0;
    };
    // The recognizer first, then n - 1 new managers over its models (none without models).
    struct WorkerPool {
        std::vector<AsrManager*> workers;
        std::vector<std::unique_ptr<AsrManager>> owned;
    };
    WorkerPool makeWorkerPool(std::int64_t workerCount, AsrManager& recognizer) const;

    TaskResult transcribeChunk(std::int64_t decoderLayers, std::vector<float> samples, std::int64_t contextSamples,
                               std::int64_t chunkStart, bool isLastChunk, AsrManager& worker, std::int64_t passSamples,
                               const std::optional<Language>& language, std::int64_t chunkNumber,
                               std::int64_t workerIndex, std::stop_token stop = {}) const;

    std::vector<TokenTuple> mergeChunkResults(const std::vector<TokenTuple>& left,
                                              const std::vector<TokenTuple>& right) const;
    static std::vector<TokenTuple> mergeByMidpoint(const std::vector<TokenTuple>& left,
                                                   const std::vector<TokenTuple>& right, double leftEnd,
                                                   double rightStart);
    static std::vector<TokenTuple> mergeUsingMatches(const std::vector<TokenTuple>& left,
                                                     const std::vector<TokenTuple>& right,
                                                     const std::vector<std::pair<std::int64_t, std::int64_t>>& matches);
    static void sortByTimestamp(std::vector<TokenTuple>& tokens);
    static std::vector<TokenTuple> zipTokens(const std::vector<std::int64_t>& tokens,
                                             const std::vector<std::int64_t>& timestamps,
                                             const std::vector<float>& confidences,
                                             const std::vector<std::int64_t>& durations);

private:
    std::shared_ptr<const AudioSampleSource> sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    std::int64_t melContextSamples_;
    std::int64_t chunkSamples_;
    std::int64_t overlapSamples_;
    std::int64_t strideSamples_;
};

} // namespace sonexa
