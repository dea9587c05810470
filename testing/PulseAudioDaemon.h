#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

namespace testsupport {

// A private PulseAudio daemon for capture and playback tests, in a fresh XDG_RUNTIME_DIR that this
// process's environment then points at, so every libpulse client of the test talks to it.
//
// Devices: sink "speakers" (the default sink; its monitor "speakers.monitor" hears what is played),
// sink "micfeed" and the source "mic" remapped from its monitor (the default source), so a test
// feeds a known signal into "micfeed" and the code under test records it from an ordinary,
// non-monitor source.
class PulseAudioDaemon {
public:
    PulseAudioDaemon();
    ~PulseAudioDaemon();

    // False when no daemon could be started; `reason()` says why (tests skip with it).
    bool available() const { return available_; }
    const std::string& reason() const { return reason_; }

    // Runs `pactl` with the given arguments against this daemon; returns its standard output.
    std::string pactl(const std::string& arguments) const;

    // Ends the daemon with SIGKILL, as a crash does: clients lose their connection at once.
    void kill();
    // Stops and continues the daemon (SIGSTOP, SIGCONT), as a sound server that hangs and answers
    // again: its clients stay connected, and every request waits meanwhile.
    void freeze();
    void thaw();
    // Starts a daemon again in the same runtime folder, with the same devices; false when it does
    // not come up (`reason()` says why).
    bool restart();

private:
    bool launch();

    TempDir runtimeDir_;
    std::unique_ptr<ChildProcess> daemon_;
    bool available_ = false;
    std::string reason_;
};

// Plays a generated signal into a sink in a loop on its own thread until destroyed.
// `sample(n)` gives the n-th sample (16 kHz mono float, -1...1).
class SignalFeeder {
public:
    SignalFeeder(const std::string& sink, std::function<float(long)> sample);
    ~SignalFeeder();

    // Frames written so far.
    long framesWritten() const { return frames_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
    std::thread thread_;
};

// Plays a signal given by the moment each sample is heard: `sample(at)` gives the sample the sink plays
// at `at` (16 kHz mono float, -1...1). The stream's own latency, asked before each short block, says
// when its next sample plays, so a signal that changes at a planned moment is heard changing then (to
// within a few milliseconds), whatever the stream and the sink buffer. What a sink's monitor records
// from the sink is stamped by the same server clock.
class TimedSignalFeeder {
public:
    using Clock = std::chrono::steady_clock;
    // `queued`: how far ahead of the sink the stream writes (what a server that stalls still plays
    // once it goes on).
    TimedSignalFeeder(const std::string& sink, std::function<float(Clock::time_point at)> sample,
                      std::chrono::milliseconds queued = std::chrono::milliseconds(100));
    ~TimedSignalFeeder();

    // Samples written so far.
    long framesWritten() const { return frames_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
    std::thread thread_;
};

} // namespace testsupport
