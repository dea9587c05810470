/*
 * Builds the readable message of a Sortformer error from its kind and payload, and keeps both
 * beside it for callers that need to tell failures apart.
 */
#include "toolkit/diarization/streaming/sortformer/SortformerError.h"

namespace sonexa {

// The base class is initialised first, so describe reads payload before the last initialiser moves
// it away.
SortformerError::SortformerError(Kind kind, std::string payload)
    : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

std::string SortformerError::describe(Kind kind, const std::string& payload) {
    switch (kind) {
    case Kind::modelLoadFailed: return "Failed to load Sortformer model: " + payload;
    case Kind::preprocessorFailed: return "Preprocessor failed: " + payload;
    case Kind::inferenceFailed: return "Inference failed: " + payload;
    case Kind::invalidState: return "Invalid state: " + payload;
    case Kind::configurationError: return "Configuration error: " + payload;
    case Kind::insufficientChunkLength: return "Insufficient chunk length: " + payload;
    case Kind::insufficientPredsLength: return "Insufficient preds length: " + payload;
    case Kind::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
    case Kind::invalidAudioData: return "Invalid audio data provided.";
    }
    // Reached only for a value outside the listed kinds, which gets an empty message.
    return {};
}

} // namespace sonexa
