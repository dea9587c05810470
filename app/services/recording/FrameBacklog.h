#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace parlora {

// The captured frames of one track on their way to its file. The capture puts each buffer in at once
// and a writer takes them out as fast as the disk lets it, so a disk that holds the file (a sync on a
// network share or an encrypted folder, a stick that stalls) costs memory instead of frames, and
// the capture never waits for it. Up to `capacityFrames` wait; past that, new frames are dropped and
// counted until the writer has made room.
// Thread rule: one thread puts, one takes; close() and the counters from any thread.
class FrameBacklog {
public:
    explicit FrameBacklog(std::size_t capacityFrames);

    // Queues the frames; what does not fit is dropped. Returns the frames dropped by this call.
    std::size_t put(std::span<const float> frames);
    // Waits for frames and moves up to `maxFrames` of them, in order, into `into` (replacing what it
    // held). False once the backlog is closed and nothing is left in it.
    bool take(std::vector<float>& into, std::size_t maxFrames);
    // No more frames come: take() returns what is left, then false.
    void close();

    std::size_t queuedFrames() const;
    // The most that waited at once.
    std::size_t peakFrames() const;
    std::uint64_t droppedFrames() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::vector<float>> blocks_;
    std::size_t frontTaken_ = 0; // frames of the first block already taken
    std::size_t queued_ = 0;
    std::size_t peak_ = 0;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
};

} // namespace parlora
