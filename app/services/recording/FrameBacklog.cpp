/*
 * Passes frames from a putting thread to a taking one through a queue of blocks, all under one
 * mutex. Real frames count against the capacity, while dropped ones remain in the queue as a
 * length of silence, so the order and total length survive an overflow. After close() the taker
 * still drains what is queued.
 */
#include "app/services/recording/FrameBacklog.h"

#include <algorithm>

namespace parlora {

FrameBacklog::FrameBacklog(std::size_t capacityFrames)
    : capacity_(capacityFrames)
{
}

std::size_t FrameBacklog::put(std::span<const float> frames)
{
    if (frames.empty()) return 0;
    std::size_t kept = 0;
    {
        std::lock_guard lock(mutex_);
        // After close() the whole buffer is reported as dropped, yet no counter changes and no
        // silence is queued for it.
        if (closed_) return frames.size();
        put_ += frames.size();
        // The inner min keeps the unsigned subtraction from wrapping. With capacity 100 and 80
        // queued, putting 50 keeps 20 and queues 30 of silence behind them.
        kept = std::min(frames.size(), capacity_ - std::min(capacity_, queued_));
        const std::size_t dropped = frames.size() - kept;
        // Allocated here, on the capture's delivery thread, never on the sound server's.
        if (kept > 0) blocks_.push_back(Block{{frames.begin(), frames.begin() + long(kept)}, 0});
        if (dropped > 0) {
            // A hold that goes on drops every buffer: one count of silence grows with it.
            if (!blocks_.empty() && blocks_.back().frames.empty()) blocks_.back().silence += dropped;
            else blocks_.push_back(Block{{}, dropped});
            dropped_ += dropped;
            silenceQueued_ += dropped;
        }
        queued_ += kept;
        peak_ = std::max(peak_, queued_);
    }
    arrived_.notify_one();
    return frames.size() - kept;
}

bool FrameBacklog::take(std::vector<float>& into, std::size_t maxFrames)
{
    into.clear();
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !blocks_.empty() || closed_; });
    while (!blocks_.empty() && into.size() < maxFrames) {
        const Block& front = blocks_.front();
        // A block may be larger than the room left in `into`; frontTaken_ remembers how far it was
        // read, and the next call resumes there.
        const std::size_t count = std::size_t(std::min<std::uint64_t>(front.size() - frontTaken_, maxFrames - into.size()));
        if (front.frames.empty()) {
            into.insert(into.end(), count, 0.0f);
            // queued_ stays as it is: silence holds no sample memory, so taking it makes no room
            // for put().
            silenceQueued_ -= count;
        } else {
            into.insert(into.end(), front.frames.begin() + long(frontTaken_),
                        front.frames.begin() + long(frontTaken_ + count));
            queued_ -= count;
        }
        frontTaken_ += count;
        if (frontTaken_ == front.size()) {
            blocks_.pop_front();
            frontTaken_ = 0;
        }
    }
    return !into.empty();
}

void FrameBacklog::close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Wakes a taker waiting on an empty queue, which would otherwise sleep on with no further
    // put() to rouse it.
    arrived_.notify_all();
}

std::size_t FrameBacklog::queuedFrames() const
{
    std::lock_guard lock(mutex_);
    return queued_;
}

std::uint64_t FrameBacklog::pendingFrames() const
{
    std::lock_guard lock(mutex_);
    return queued_ + silenceQueued_;
}

std::uint64_t FrameBacklog::putFrames() const
{
    std::lock_guard lock(mutex_);
    return put_;
}

std::size_t FrameBacklog::peakFrames() const
{
    std::lock_guard lock(mutex_);
    return peak_;
}

std::uint64_t FrameBacklog::droppedFrames() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

} // namespace parlora
