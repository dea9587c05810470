#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/shell/AppServices.h"
#include "testing/PulseAudioDaemon.h"

namespace shelltest {

// The capture the application makes, with the real recorders of the default microphone and of what
// the computer plays, and a live transcript that hears nothing: what is recorded is the files'.
inline parlora::AppServices::CaptureFactory realRecordersHearingNothing() {
    return [](const parlora::MeetingStorage& storage, parlora::StreamingTranscriber::Backend backend) {
        parlora::AudioCaptureService::Collaborators c;
        backend.transcribe = [](const std::vector<float>&, const auralex::DecodingOptions&) {
            return std::optional(std::vector<auralex::TranscriptionResult>{});
        };
        c.streaming = std::make_shared<parlora::StreamingTranscriber>(std::string("de"), std::move(backend));
        c.storage = &storage;
        return std::make_unique<parlora::AudioCaptureService>(std::move(c));
    };
}

// A sound server of its own whose microphone and speakers both hear a steady signal for as long as
// this lives; available() says whether it runs, reason() why not.
class PlayingSoundServer {
public:
    PlayingSoundServer() {
        if (!daemon_.available()) return;
        mic_.emplace("micfeed", [](long n) { return 0.3f * float((n % 37) - 18) / 18.0f; });
        speakers_.emplace("speakers", [](long n) { return 0.3f * float((n % 53) - 26) / 26.0f; });
    }
    bool available() const { return daemon_.available(); }
    std::string reason() const { return daemon_.reason(); }

private:
    testsupport::PulseAudioDaemon daemon_;
    std::optional<testsupport::SignalFeeder> mic_;
    std::optional<testsupport::SignalFeeder> speakers_;
};

} // namespace shelltest
