/*
 * Chooses the default output's monitor as the source and leaves capture, conversion and writing to
 * SourceRecorder.
 */
#include "app/services/recording/SystemAudioRecorder.h"

#include "platform/log/Log.h"

namespace parlora {

// The text is the same for every kind, so a further Kind would need its own.
SystemAudioRecorderError::SystemAudioRecorderError(Kind kind)
    : std::runtime_error("Kein Display für Audio-Capture verfügbar.")
    , kind_(kind)
{
}

SystemAudioRecorder::SystemAudioRecorder()
    : SourceRecorder("SystemAudioRecorder", true)
{
}

void SystemAudioRecorder::startSystemAudio(const std::filesystem::path& url, LevelHandler levelHandler,
                                           SamplesHandler samplesHandler)
{
    // The lookup captures nothing, so it can still run on the writing thread after this call has
    // returned.
    begin(url, std::move(levelHandler), std::move(samplesHandler), [] {
        const auto monitor = platform::defaultOutputMonitor();
        // A rate of 0 counts as no monitor.
        if (!monitor || monitor->sampleRate == 0) throw SystemAudioRecorderError(SystemAudioRecorderError::Kind::noDisplay);
        platform::Log::parlora("SystemAudioRecorder: recording " + monitor->name
                               + ", sampleRate=" + std::to_string(monitor->sampleRate));
        return *monitor;
    });
}

} // namespace parlora
