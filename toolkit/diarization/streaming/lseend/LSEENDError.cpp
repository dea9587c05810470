/*
 * Builds the error's description by putting a fixed prefix for its kind in front of the caller's
 * message.
 */
#include "toolkit/diarization/streaming/lseend/LSEENDError.h"

namespace sonexa {

// The base class is initialised first, so the description has already copied the text when the
// message is moved into message_.
LSEENDError::LSEENDError(Kind kind, std::string message)
    : std::runtime_error(prefix(kind) + message), kind_(kind), message_(std::move(message)) {}

const char* LSEENDError::prefix(Kind kind) {
    switch (kind) {
    case Kind::invalidMetadata: return "Invalid LS-EEND metadata: ";
    case Kind::invalidMatrixShape: return "Invalid LS-EEND matrix shape: ";
    case Kind::unsupportedAudio: return "Unsupported LS-EEND audio input: ";
    case Kind::modelPredictionFailed: return "LS-EEND CoreML prediction failed: ";
    case Kind::missingFeature: return "Missing CoreML feature: ";
    case Kind::invalidPath: return "Invalid LS-EEND path: ";
    case Kind::modelLoadFailed: return "Failed to load LS-EEND model: ";
    }
    return "";
}

} // namespace sonexa
