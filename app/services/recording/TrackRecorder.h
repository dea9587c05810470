#pragma once

#include <filesystem>
#include <functional>
#include <span>

namespace parlora {

// One recorded track of a meeting (the microphone, or the system audio) as its owner drives it.
// Handlers run on the recorder's own delivery thread, one buffer after the other in capture
// order; the owner moves the values to its own thread itself. A handler must not call stop().
// Thread rule: start, stop and the pause flag from the owner's thread; the flag is read by the
// delivery thread.
class TrackRecorder {
public:
    using LevelHandler = std::function<void(float level)>;
    using SamplesHandler = std::function<void(std::span<const float> samples16k)>;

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
};

} // namespace parlora
