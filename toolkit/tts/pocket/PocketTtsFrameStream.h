#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace sonexa {

// One decoded frame of 1920 samples at 24000 Hz.
struct PocketTtsAudioFrame {
    std::vector<float> samples;
    int frameIndex = 0;
    int chunkIndex = 0;
    int chunkCount = 0;
    std::optional<int> utteranceIndex;
};

// An unbounded queue of frames fed by its own producer thread. The producer never waits for the
// consumer; the stream ends normally or with the producer's error. Dropping the stream (or `cancel`)
// asks the producer to stop and joins it, so no further prediction starts after the frame in progress.
// Thread rule: one consumer calls `next`; the producer only pushes through the Producer it is handed.
class PocketTtsFrameStream {
public:
    class Producer {
    public:
        void push(PocketTtsAudioFrame frame) const;
        bool stopRequested() const { return token_.stop_requested(); }
        const std::stop_token& token() const { return token_; }

    private:
        friend class PocketTtsFrameStream;
        Producer(PocketTtsFrameStream& stream, std::stop_token token) : stream_(stream), token_(std::move(token)) {}
        PocketTtsFrameStream& stream_;
        std::stop_token token_;
    };

    // Starts `produce` on a new thread; its exception ends the stream with that error.
    explicit PocketTtsFrameStream(std::function<void(const Producer&)> produce);
    ~PocketTtsFrameStream();
    PocketTtsFrameStream(const PocketTtsFrameStream&) = delete;
    PocketTtsFrameStream& operator=(const PocketTtsFrameStream&) = delete;

    // The next frame; none at the end; rethrows the producer's error once the frames before it are taken.
    std::optional<PocketTtsAudioFrame> next();
    void cancel();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PocketTtsAudioFrame> frames_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::jthread worker_;
};

} // namespace sonexa
