/*
 * Supplies the microphone's source lookup to the shared recording code in SourceRecorder and
 * translates its failures into errors with a message fit for display. Stream, file and threads are
 * all handled by the base class.
 */
#include "app/services/recording/MicrophoneRecorder.h"

#include "platform/audio/AudioError.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

const char* messageOf(MicrophoneRecorderError::Kind kind)
{
    switch (kind) {
    case MicrophoneRecorderError::Kind::accessDenied: return "Mikrofon-Zugriff wurde verweigert.";
    case MicrophoneRecorderError::Kind::noAudio: return "Mikrofon liefert kein Audio.";
    case MicrophoneRecorderError::Kind::soundServerUnreachable: return "Der Audio-Server ist nicht erreichbar.";
    }
    return "Mikrofon liefert kein Audio.";
}

} // namespace

MicrophoneRecorderError::MicrophoneRecorderError(Kind kind)
    : std::runtime_error(messageOf(kind))
    , kind_(kind)
{
}

// The false stops the meter and the live samples as well once a write to the file has failed.
MicrophoneRecorder::MicrophoneRecorder()
    : SourceRecorder("MicrophoneRecorder", false)
{
}

void MicrophoneRecorder::startRecording(const std::filesystem::path& url, LevelHandler levelHandler,
                                        SamplesHandler samplesHandler)
{
    // The lookup captures nothing because it may outlive this call: with a file failure handler
    // set, begin() leaves it to the writing thread, otherwise it runs here before the handlers are
    // replaced.
    begin(url, std::move(levelHandler), std::move(samplesHandler), [] {
        std::optional<platform::AudioSourceInfo> source;
        try {
            source = platform::defaultInputSource();
        } catch (const platform::AudioError& error) {
            if (platform::isAccessDenied(error))
                throw MicrophoneRecorderError(MicrophoneRecorderError::Kind::accessDenied);
            // The server's own reason ("Connection refused") is for the log; the person is told
            // that there is no server to record from.
            platform::Log::parlora(std::string("MicrophoneRecorder: ") + error.what(), platform::LogLevel::error);
            throw MicrophoneRecorderError(MicrophoneRecorderError::Kind::soundServerUnreachable);
        }
        // A zero rate is refused here because the recording sizes its backlog by the rate and
        // divides by it to get seconds.
        if (!source || source->sampleRate == 0) throw MicrophoneRecorderError(MicrophoneRecorderError::Kind::noAudio);
        return *source;
    });
}

} // namespace parlora
