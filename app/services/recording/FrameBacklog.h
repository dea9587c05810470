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
// the capture never waits for it. Up to `capacityFrames` wait; past that, new frames are dropped
// until the writer has made room. A dropped frame keeps its place: the writer takes silence of the
// dropped length where the frames would have been (a count, never the frames themselves), so what
// follows stays at its time in the track.
// Thread rule: one thread puts, one takes; close() and the counters from any thread.
class FrameBacklog {
public:
    explicit FrameBacklog(std::size_t capacityFrames);

    // Queues the frames; what does not fit is dropped and held as silence of its length. Returns the
    // frames dropped by this call.
    std::size_t put(std::span<const float> frames);
    // Waits for frames and moves up to `maxFrames` of them, in order, into `into` (replacing what it
    // held), the silence of dropped frames included. False once the backlog is closed and nothing is
    // left in it.
    bool take(std::vector<float>& into, std::size_t maxFrames);
    // No more frames come: take() returns what is left, then false.
    void close();

    std::size_t capacity() const { return capacity_; }
    // Captured frames held in memory.
    std::size_t queuedFrames() const;
    // Everything take() still hands out: the queued frames and the silence of those dropped.
    std::uint64_t pendingFrames() const;
    // The most that waited at once.
    std::size_t peakFrames() const;
    std::uint64_t droppedFrames() const;
    // Every frame put in, those dropped included: the length of the track once all of it is written.
    std::uint64_t putFrames() const;

private:
    // Captured frames, or, with none, the silence of `silence` dropped ones.
    struct Block {
        std::vector<float> frames;
        std::uint64_t silence = 0;
        std::uint64_t size() const { return frames.empty() ? silence : frames.size(); }
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Block> blocks_;
    std::uint64_t frontTaken_ = 0; // frames of the first block already taken
    std::size_t queued_ = 0;
    std::uint64_t silenceQueued_ = 0;
    std::size_t peak_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t put_ = 0;
    bool closed_ = false;
};

} // namespace parlora
