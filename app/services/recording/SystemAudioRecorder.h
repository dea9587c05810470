#pragma once

#include "app/services/recording/SourceRecorder.h"

#include <stdexcept>

namespace parlora {

// Why the system audio cannot be recorded. Domain "Parlora.SystemAudio".
class SystemAudioRecorderError : public std::runtime_error {
public:
    enum class Kind {
        noDisplay = 1, // no output to listen to: "Kein Display für Audio-Capture verfügbar."
    };
    explicit SystemAudioRecorderError(Kind kind);

    Kind kind() const { return kind_; }
    int code() const { return int(kind_); }
    static constexpr const char* domain = "Parlora.SystemAudio";

private:
    Kind kind_;
};

// Records what the computer plays, the monitor of the sound server's default sink, into a WAV file
// in the recording format, handing on a peak level and the 16 kHz samples of every buffer (see
// TrackRecorder). One converter serves the whole recording; a failing write is logged and the
// level and samples of that buffer are still handed on.
//
// The monitor hears everything the sink plays, this application's own playback included: the sound
// server offers no mix of "every stream but ours" to record from.
class SystemAudioRecorder : public SourceRecorder {
public:
    SystemAudioRecorder();

    // Throws SystemAudioRecorderError(noDisplay) when the server has no default sink to listen to,
    // platform::AudioError when the server cannot be reached, the file cannot be created or the
    // stream cannot be opened. A failed start leaves no stream and no open file.
    // Where the owner leaves the file to the recorder's own thread (setFileCreation), the call
    // returns at once and that thread finds the source and opens the stream: the same errors then
    // reach the owner's file failure handler.
    void startSystemAudio(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler);
    // The same as stop().
    void stopSystemAudio() { stop(); }

    void start(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler) override
    {
        startSystemAudio(url, std::move(levelHandler), std::move(samplesHandler));
    }
};

} // namespace parlora
