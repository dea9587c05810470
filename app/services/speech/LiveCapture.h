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
    // A capture service over the default microphone and output into `storage`'s audio folders, whose
    // live transcription is a new StreamingTranscriber on `backend` in `language` (absent or empty:
    // the engine decides).
    static std::unique_ptr<AudioCaptureService> makeService(StreamingTranscriber::Backend backend,
                                                            const MeetingStorage& storage,
                                                            std::optional<std::string> language,
                                                            QObject* parent = nullptr);

    // The live transcriber of a service made by makeService; null when the service's live
    // transcription is something else or absent.
    static StreamingTranscriber* transcriber(const AudioCaptureService& service);
};

} // namespace parlora
