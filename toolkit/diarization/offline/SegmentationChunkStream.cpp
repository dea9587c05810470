/*
 * Passes segmentation chunks between threads through a queue guarded by one mutex, with a
 * condition variable waking consumers.
 */
#include "toolkit/diarization/offline/SegmentationChunkStream.h"

#include "platform/dispatch/Cancellation.h"

namespace sonexa {

SegmentationChunkStream::YieldResult SegmentationChunkStream::yield(SegmentationChunk chunk) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return YieldResult::terminated;
        chunks_.push_back(std::move(chunk));
    }
    // Signalled after the lock is released, so the woken consumer can take the mutex at once.
    available_.notify_one();
    return YieldResult::enqueued;
}

void SegmentationChunkStream::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
    }
    available_.notify_all();
}

std::optional<SegmentationChunk> SegmentationChunkStream::next(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    available_.wait(lock, stop, [&] { return !chunks_.empty() || finished_; });
    // Queued chunks come first, even after finish or a stop request.
    if (!chunks_.empty()) {
        SegmentationChunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        return chunk;
    }
    // With no chunk and no end, only a stop request can have ended the wait.
    if (!finished_) throw platform::CancellationError();
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
}

} // namespace sonexa
