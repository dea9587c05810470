#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "toolkit/diarization/offline/DiarizationSignposter.h"
#include "toolkit/diarization/offline/OfflineDiarizationRecords.h"
#include "toolkit/diarization/offline/OfflineDiarizerConfig.h"
#include "toolkit/shared/audio/AudioSampleSource.h"
#include "toolkit/shared/ml/ANEMemoryOptimizer.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// First stage of the offline diarizer: cuts a recording into overlapping windows, runs the
// segmentation model on batches of up to 32 windows and decodes each frame's powerset scores into
// log-probabilities and hard weights of three local speakers.
//   input  "audio"     float32 [B, 1, W]: row b = window b of the batch (W = samples per window)
//   output "segments" (else "log_prob", else the first multi-array output), float32 [B', F, C] or
//          [F, C] for one window: the score of each powerset class per frame
// Consecutive overlapping windows read only their new samples from the source.
// Errors: OfflineDiarizationError (noSpeechDetected, processingFailed), CancellationError, and the
// pool's, source's and model's errors unchanged.
// Thread rule: one run at a time per processor; the buffer pool has its own lock.
class OfflineSegmentationProcessor {
public:
    // Receives each chunk as it is decoded, in order, on the running thread; true means "no more".
    using ChunkHandler = std::function<bool(const SegmentationChunk&)>;

    // Class index -> local speakers active in it.
    static const std::vector<std::vector<int>>& powerset();

    OfflineSegmentationProcessor();

    SegmentationOutput segmentStream(const AudioSampleSource& source, const platform::MLModel& model,
                                     const OfflineDiarizerConfig& config, const ChunkHandler& handler = {},
                                     const std::stop_token& stop = {}) const;
    // One prediction on a silent window; the result is dropped.
    void warmup(std::int64_t windowSamples, const platform::MLModel& model) const;
    // "[Profiling] " + line to standard error; a failed write is only logged.
    static void writeProfilingLog(const std::string& line);

    const ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

private:
    AppLogger logger_{"OfflineSegmentation"};
    DiarizationSignposter signposter_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

// Milliseconds of a duration in seconds, as the profiling lines print them.
inline double profilingMilliseconds(double seconds) { return seconds * 1000.0; }

} // namespace sonexa
