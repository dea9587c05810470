#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace parlora {

// One recorded track of a meeting (the microphone, or the system audio) as its owner drives it.
// Handlers run on the recorder's own delivery thread, one buffer after the other in capture
// order; the owner moves the values to its own thread itself. A handler must not call stop().
// Thread rule: start and the pause flag from the owner's thread, the flag read by the delivery
// thread; stop from the owner's thread or from another one while the owner leaves the recorder
// alone (a stop may wait seconds for a slow disk).
class TrackRecorder {
public:
    using LevelHandler = std::function<void(float level)>;
    using SamplesHandler = std::function<void(std::span<const float> samples16k)>;
    // Called with the reason when the sound server goes away under a running recording, and
    // without one when the recording goes on after the server came back. Meanwhile the recorder
    // writes silence, so the file keeps the meeting's timeline.
    using InterruptionHandler = std::function<void(const std::optional<std::string>& reason)>;
    // Called once per recording, with the reason, when the file first refuses audio (a full disk,
    // a file-size limit). What was written before stays readable; the owner decides to stop.
    using WriteFailureHandler = std::function<void(const std::string& reason)>;

    virtual ~TrackRecorder() = default;

    // Creates the WAV file at `url` and starts recording into it. Throws the recorder's error; a
    // failed start leaves nothing running and nothing open, and the next start begins afresh.
    virtual void start(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler) = 0;
    // Ends the recording: every buffer captured before the call is written and handed on, then the
    // file is completed. Safe in any state, also twice.
    virtual void stop() = 0;
    // While paused, captured buffers are dropped: they reach neither the file nor the handlers.
    virtual void setPaused(bool paused) = 0;
    virtual bool isPaused() const = 0;
    // Set before start; runs on the delivery thread like the other handlers. A recorder that
    // cannot lose its source ignores it.
    virtual void setInterruptionHandler(InterruptionHandler handler) { (void)handler; }
    // Set before start; runs on the delivery thread, or on the owner's thread when the failure
    // happens while stop() completes the file.
    virtual void setWriteFailureHandler(WriteFailureHandler handler) { (void)handler; }
};

} // namespace parlora
