/*
 * Hands frames from a worker thread to a consumer through a queue, with one mutex guarding the
 * frames, the end flag and the error.
 */
#include "toolkit/tts/pocket/PocketTtsFrameStream.h"

namespace sonexa {

void PocketTtsFrameStream::Producer::push(PocketTtsAudioFrame frame) const {
    {
        std::lock_guard lock(stream_.mutex_);
        stream_.frames_.push_back(std::move(frame));
    }
    // Notified after the lock is released, so the woken consumer need not wait for it.
    stream_.changed_.notify_all();
}

PocketTtsFrameStream::PocketTtsFrameStream(std::function<void(const Producer&)> produce) {
    worker_ = std::jthread([this, produce = std::move(produce)](std::stop_token token) {
        std::exception_ptr error;
        try {
            produce(Producer(*this, token));
        } catch (...) {
            error = std::current_exception();
        }
        {
            // Flag and error are set under one lock, so next() cannot see the end without its
            // error.
            std::lock_guard lock(mutex_);
            finished_ = true;
            error_ = error;
        }
        changed_.notify_all();
    });
}

PocketTtsFrameStream::~PocketTtsFrameStream() { cancel(); }

// Frames already queued stay readable. Calling it again does nothing, as the thread is no longer
// joinable.
void PocketTtsFrameStream::cancel() {
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

std::optional<PocketTtsAudioFrame> PocketTtsFrameStream::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !frames_.empty() || finished_; });
    if (!frames_.empty()) {
        auto frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }
    if (error_) {
        auto error = error_;
        // Cleared so the error is thrown once; later calls return none.
        error_ = nullptr;
        std::rethrow_exception(error);
    }
    return std::nullopt;
}

} // namespace sonexa
