/*
 * Turns an error kind into its what() text; the constructor in the header calls this for the base
 * class, before it moves the message into its member.
 */
#include "toolkit/shared/ml/DiarizerError.h"

namespace sonexa {

std::string DiarizerError::describe(Kind kind, const std::string& message) {
    switch (kind) {
    // The one case that shows the message; with other kinds it can be read through message()
    // alone.
    case Kind::processingFailed: return "Processing failed: " + message;
    case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
    case Kind::modelDownloadFailed: return "Failed to download required models.";
    case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
    case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
    case Kind::invalidAudioData: return "Invalid audio data provided.";
    case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    return {};
}

} // namespace sonexa
