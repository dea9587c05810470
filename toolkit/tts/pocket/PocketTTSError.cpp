#include "toolkit/tts/pocket/PocketTTSError.h"

namespace sonexa {

std::string PocketTTSError::describe(Kind kind, const std::string& message) {
    switch (kind) {
    case Kind::downloadFailed: return "Download failed: " + message;
    case Kind::corruptedModel: return "Model " + message + " is corrupted";
    case Kind::modelNotFound: return "Model " + message + " not found";
    case Kind::processingFailed: return "Processing failed: " + message;
    }
    return {};
}

} // namespace sonexa
