#pragma once

#include <memory>

#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/StreamingTranscriber.h"

class QObject;

namespace parlora {

class MeetingStorage;

// The capture service as the application runs it. The recording library cannot create the live
// transcriber itself (this library builds on it), so the wiring lives here: the shell makes its
// capture service with makeService and the meeting screens reach the live transcript with transcriber.
// Thread rule: the main thread, like the capture service.
struct LiveCapture {
    // A capture service over the default microphone and output whose live transcription is a new
    // StreamingTranscriber on `backend`, with the language of the settings. `storage` null: the
    // shared meeting storage.
    static std::unique_ptr<AudioCaptureService> makeService(
        StreamingTranscriber::Backend backend = StreamingTranscriber::sharedServices(),
        const MeetingStorage* storage = nullptr, QObject* parent = nullptr);

    // The live transcriber of a service made by makeService; null when the service's live
    // transcription is something else or absent.
    static StreamingTranscriber* transcriber(const AudioCaptureService& service);
};

} // namespace parlora
