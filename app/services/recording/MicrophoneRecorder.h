#pragma once

#include "app/services/recording/SourceRecorder.h"

#include <stdexcept>
#include <string>

namespace parlora {

// Why the microphone cannot be recorded. Domain "Parlora.Mic"; the message is shown as it stands.
class MicrophoneRecorderError : public std::runtime_error {
public:
    enum class Kind {
        accessDenied = 1, // "Mikrofon-Zugriff wurde verweigert."
        noAudio = 2,      // "Mikrofon liefert kein Audio."
        // "Der Audio-Server ist nicht erreichbar.": no microphone can be asked for, and the
        // microphone is not to blame.
        soundServerUnreachable = 3,
    };
    explicit MicrophoneRecorderError(Kind kind);

    Kind kind() const { return kind_; }
    int code() const { return int(kind_); }
    static constexpr const char* domain = "Parlora.Mic";

private:
    Kind kind_;
};

// Records the default input device of the sound server into a WAV file in the recording format,
// handing on a peak level and the 16 kHz samples of every buffer (see TrackRecorder).
class MicrophoneRecorder : public SourceRecorder {
public:
    MicrophoneRecorder();

    // Throws MicrophoneRecorderError(accessDenied) when the server refuses this client, before the
    // handlers or the pause flag are touched; MicrophoneRecorderError(soundServerUnreachable) when
    // there is no server to ask; MicrophoneRecorderError(noAudio) when it has no input device or one
    // without a rate; platform::AudioError when the file cannot be
    // created or the stream cannot be opened. A failed start leaves no stream and no open file.
    // Where the owner leaves the file to the recorder's own thread (setFileCreation), the call
    // returns at once and that thread finds the source and opens the stream: the same errors then
    // reach the owner's file failure handler.
    void startRecording(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler);

    void start(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler) override
    {
        startRecording(url, std::move(levelHandler), std::move(samplesHandler));
    }
};

} // namespace parlora
