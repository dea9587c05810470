/*
 * Builds the text that becomes what() for each kind of offline diarizer error.
 */
#include "toolkit/diarization/offline/OfflineDiarizationError.h"

namespace sonexa {

std::string OfflineDiarizationError::describe(Kind kind, const std::string& message) {
    switch (kind) {
    case Kind::modelNotLoaded: return "Model not loaded: " + message;
    case Kind::invalidConfiguration: return "Invalid configuration: " + message;
    case Kind::invalidBatchSize: return "Invalid batch size: " + message;
    case Kind::processingFailed: return "Processing failed: " + message;
    case Kind::exportFailed: return "Failed to export data: " + message;
    // This kind has no payload in its text; a message passed along is ignored here.
    case Kind::noSpeechDetected: return "No speech detected in audio";
    }
    // Reached only by a value outside the enumerators.
    return "Processing failed: " + message;
}

} // namespace sonexa
