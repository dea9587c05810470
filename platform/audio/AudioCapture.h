#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class PulseConnection;

// Records one sound-server source as mono 32-bit float samples and hands them to a callback in
// fragments of a fixed size. The object owns its server connection. The server's thread only
// copies into a preallocated ring and counts what did not fit; a delivery thread of this object
// calls the callback, one fragment at a time, in order.
//
// A sound server that restarts under a running capture is ordinary on a desktop. When the stream
// ends on its own, the delivery thread says so at once (StreamEvents::interrupted), hands on
// silence in real time while the server is away, reopens the same source as soon as the server is
// back, and says so with the gap's length (StreamEvents::resumed): the samples keep one timeline
// with the clock, and nothing after the gap is lost.
// Thread rule: start, pause, resume and stop from one owner thread at a time; the counters may be
// read from any thread; the callback and the events run on the delivery thread and must not call stop().
class AudioCapture {
public:
    using BufferCallback = std::function<void(std::span<const float> samples)>;

    struct StreamEvents {
        std::function<void(const std::string& reason)> interrupted; // the stream ended under the capture
        std::function<void(std::uint64_t gapFrames)> resumed;       // reopened; silence filled the gap
    };

    struct Options {
        std::optional<std::uint32_t> sourceIndex; // absent: the server's default source
        std::uint32_t sampleRate = 16000;
        std::uint32_t fragmentFrames = 1600;      // frames per callback, and the server's fragment size
        std::uint32_t ringFrames = 16000 * 10;    // how much may queue up before frames are dropped
        std::chrono::milliseconds reconnectInterval{250}; // between attempts to reopen a lost stream
        // The moment the recording counts from (the press that started it); absent: the call to
        // start(). A stream hears nothing before it is open, and a sink's monitor nothing of what the
        // sink rendered before (up to seconds ahead of playing it): the first samples are placed where
        // the server says the source heard them, and silence stands for the time before.
        std::optional<std::chrono::steady_clock::time_point> startedAt{};
    };

    AudioCapture();
    ~AudioCapture(); // stops
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Connects and starts recording; a capture already running is stopped first. Throws
    // AudioError(deviceUnavailable) when the server, the source or the stream cannot be reached, and
    // AudioError(invalidArgument) for a rate or fragment size of 0; nothing then runs.
    void start(const Options& options, BufferCallback callback, StreamEvents events = {});
    // Suspends and continues the server's stream; frames stay queued. Throw AudioError
    // (deviceUnavailable) when the server refuses; do nothing when not started.
    void pause();
    void resume();
    // Ends the recording at this moment without waiting for anything: what the source heard before
    // it still comes, also what the sound server has captured and not handed over yet, and nothing it
    // hears after it. stop() then waits for that. Does nothing when not running or cut already.
    void cut();
    // Ends recording: cuts where cut() has not (now), waits until the server has handed over what the
    // source heard before the cut (drainPatience after the cut at most: a stalled server does not hold
    // the stop), delivers it (the last fragment may be shorter), joins the delivery thread and closes
    // the connection. Safe in any state, also half-started.
    void stop();
    static constexpr std::chrono::milliseconds drainPatience{2000};
    // The same, without waiting for anything the server still holds: for frames that go nowhere, or
    // for a stream that opened after the recording was cut at `cutAt` (the stop pressed while it
    // opened), of which nothing is kept: the track ends at `cutAt`, silence standing for the time
    // since startedAt.
    void discard(std::optional<std::chrono::steady_clock::time_point> cutAt = std::nullopt);

    bool isRunning() const { return running_.load(); }
    bool isPaused() const { return paused_.load(); }
    // Frames delivered to the callback, and frames lost because the ring was full.
    std::uint64_t deliveredFrames() const { return delivered_.load(); }
    std::uint64_t droppedFrames() const { return dropped_.load(); }
    // Frames the server reported as holes in the stream (delivered as silence).
    std::uint64_t holeFrames() const { return holes_.load(); }
    // Why the stream last ended on its own (the server went away, the source disappeared); absent
    // when it never did during this capture.
    std::optional<std::string> failure() const;
    // While the stream is lost and silence stands in for it.
    bool isInterrupted() const { return interrupted_.load(); }
    // Frames of silence handed on while the stream was lost.
    std::uint64_t gapFrames() const { return gap_.load(); }
    // Frames of silence for the time since startedAt that went before the stream's first sample
    // (what was handed on: it ends at the cut).
    std::uint64_t leadFrames() const { return leadDelivered_.load(); }
    // Frames the server stamped as heard before startedAt (a source that hands over ahead of time),
    // left out.
    std::uint64_t skippedFrames() const { return skipped_.load(); }

    struct Stream; // server-thread state, used by the server's callbacks

private:
    struct Opened;
    Opened open(bool corked);
    static void close(Opened& opened);
    void deliver(std::stop_token stop);
    void deliverFrames(std::size_t frames);
    void bridgeGap(std::stop_token stop);
    bool reopen();
    void cork(bool paused);
    void setFailure(const std::string& reason);

    Options options_;
    std::optional<std::string> sourceName_; // the source as opened; reopened by name after a loss
    StreamEvents events_;
    std::mutex streamMutex_; // guards connection_ and stream_ against the delivery thread's reopen
    std::unique_ptr<PulseConnection> connection_;
    std::unique_ptr<Stream> stream_;
    BufferCallback callback_;
    std::vector<float> ring_;
    std::vector<float> fragment_;
    std::uint32_t fragmentFrames_ = 0;
    std::atomic<std::uint64_t> writePosition_{0};
    std::uint64_t readPosition_ = 0;                 // delivery thread only
    std::atomic<std::uint64_t> readShared_{0};       // readPosition_ as the server thread sees it
    std::uint64_t readPositionSnapshot() const { return readShared_.load(std::memory_order_acquire); }
    std::atomic<std::uint32_t> signal_{0};
    // The cut: when it was pressed, and the ring position it ends at once the server has said how much
    // the source had heard by then (its own timing); until that, nothing is delivered past it.
    static constexpr std::uint64_t noLimit = ~std::uint64_t(0);
    std::atomic<bool> cut_{false};
    std::atomic<std::chrono::steady_clock::time_point> cutAt_{};
    std::chrono::steady_clock::time_point cutAskedAt_; // when the server was asked where the cut lies
    int cutAsks_ = 0;                                  // asked again, after an answer that came late
    double cutHeard_ = -1e300; // the most the server said its source heard by the cut, in stream frames
    bool cutStalled_ = false;  // the server's first answer after the cut came late: it stood still
    std::chrono::steady_clock::time_point cutFirstAnswer_;
    // What the source hears by the cut if it heard on at the clock's pace since its first sample, in
    // stream frames; below -1e18 where that is not known.
    double cutClockHeard_ = -1e300;
    std::chrono::steady_clock::time_point pausedAt_;      // owner thread
    std::chrono::steady_clock::duration pausedFor_{};     // owner thread: the stream heard nothing meanwhile
    std::atomic<bool> reopened_{false};                   // the stream now open is not the first
    std::atomic<std::uint64_t> limit_{noLimit};
    std::atomic<bool> drained_{false};  // the ring holds everything up to the limit
    std::uint64_t streamFrames_ = 0;    // server thread: frames the open stream handed over, kept or not
    // Where the first stream began against startedAt, in frames: unknown until the server has said so
    // after its first samples; then, above 0, the silence that goes before them, and below 0 what it
    // heard before startedAt and is left out. Where the server does not say (in time), the moment the
    // stream opened stands for it.
    static constexpr std::int64_t unknownLead = INT64_MIN;
    std::chrono::steady_clock::time_point startedAt_;
    std::atomic<std::chrono::steady_clock::time_point> openedAt_{}; // the first stream's
    bool leadAsked_ = false;                    // server thread
    std::chrono::steady_clock::time_point leadAskedAt_; // server thread
    std::atomic<std::int64_t> lead_{unknownLead};
    std::atomic<std::uint64_t> leadDelivered_{0};
    std::atomic<std::uint64_t> skipped_{0};
    std::atomic<std::chrono::steady_clock::time_point> firstHeardAt_{}; // when the first samples came
    bool leadKnown_ = false;                    // delivery thread
    std::uint64_t leadLeft_ = 0;                // delivery thread: silence still to hand on
    std::uint64_t skipLeft_ = 0;                // delivery thread: frames still to leave out
    void awaitLead(std::stop_token stop);
    std::int64_t fallbackLead() const;
    void settleLead(std::int64_t lead); // the first word counts
    void limitAt(std::uint64_t position);
    // The delivery thread, once all up to the cut is out: the stream and its connection go.
    void releaseStream();
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> holes_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> lost_{false};        // set by the server's thread when the stream ends
    std::atomic<bool> interrupted_{false};
    std::atomic<std::uint64_t> gap_{0};
    mutable std::mutex failureMutex_;
    std::optional<std::string> failure_;
    std::jthread delivery_;
};

} // namespace platform
