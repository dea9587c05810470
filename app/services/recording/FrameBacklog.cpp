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
        if (closed_) return frames.size();
        kept = std::min(frames.size(), capacity_ - std::min(capacity_, queued_));
        dropped_ += frames.size() - kept;
        if (kept == 0) return frames.size();
        // Allocated here, on the capture's delivery thread, never on the sound server's.
        blocks_.emplace_back(frames.begin(), frames.begin() + long(kept));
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
    arrived_.wait(lock, [this] { return queued_ > 0 || closed_; });
    while (!blocks_.empty() && into.size() < maxFrames) {
        const std::vector<float>& front = blocks_.front();
        const std::size_t count = std::min(front.size() - frontTaken_, maxFrames - into.size());
        into.insert(into.end(), front.begin() + long(frontTaken_), front.begin() + long(frontTaken_ + count));
        frontTaken_ += count;
        queued_ -= count;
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
    arrived_.notify_all();
}

std::size_t FrameBacklog::queuedFrames() const
{
    std::lock_guard lock(mutex_);
    return queued_;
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
