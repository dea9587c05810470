#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

#include "toolkit/diarization/offline/OfflineDiarizationRecords.h"

namespace sonexa {

// The unbounded stream of segmentation chunks from the segmentation stage (producer) to the
// embedding stage (consumer): the producer never waits; the stream ends once, with or without an
// error. Thread rule: any number of producers and consumers on any threads.
class SegmentationChunkStream {
public:
    enum class YieldResult { enqueued, terminated };

    // Appends a chunk; after the stream ended, the chunk is dropped and `terminated` is answered.
    YieldResult yield(SegmentationChunk chunk);
    // Ends the stream; the consumer sees the error (when given) after the chunks already queued.
    // Only the first call counts.
    void finish(std::exception_ptr error = nullptr);
    // The next chunk, waiting for one; absent at the end of the stream. Rethrows the stream's error
    // at its end, and throws CancellationError when `stop` is requested while waiting.
    std::optional<SegmentationChunk> next(const std::stop_token& stop = {});

private:
    std::mutex mutex_;
    std::condition_variable_any available_;
    std::deque<SegmentationChunk> chunks_;
    bool finished_ = false;
    std::exception_ptr error_;
};

} // namespace sonexa
