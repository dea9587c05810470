/*
 * Puts the live transcriber into the capture service as its streaming collaborator, and later gets
 * it back from the service by a checked downcast.
 */
#include "app/services/speech/LiveCapture.h"

namespace parlora {

std::unique_ptr<AudioCaptureService> LiveCapture::makeService(StreamingTranscriber::Backend backend,
                                                              const MeetingStorage& storage,
                                                              std::optional<std::string> language, QObject* parent) {
    AudioCaptureService::Collaborators collaborators;
    collaborators.streaming = std::make_shared<StreamingTranscriber>(std::move(language), std::move(backend));
    collaborators.storage = &storage;
    return std::make_unique<AudioCaptureService>(std::move(collaborators), parent);
}

StreamingTranscriber* LiveCapture::transcriber(const AudioCaptureService& service) {
    // The cast gives null both for a null pointer and for another type, so callers have one case
    // to test.
    return dynamic_cast<StreamingTranscriber*>(service.streaming());
}

} // namespace parlora
