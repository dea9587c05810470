/*
 * Turns an error kind and its payload into the text that what() returns. The constructor calls it
 * while building the base class, before its own fields exist, so it works from its arguments
 * alone.
 */
#include "toolkit/tts/common/CosyVoice3Error.h"

namespace sonexa {

std::string CosyVoice3Error::describe(Kind kind, const std::string& message) {
    switch (kind) {
    case Kind::modelFileNotFound: return "CosyVoice3 model file not found at: " + message;
    case Kind::invalidFixture: return "Invalid CosyVoice3 fixture: " + message;
    case Kind::invalidSafetensors: return "Invalid safetensors file: " + message;
    // The limits 256 and 768 are fixed in the wording; message carries only the offending length.
    case Kind::prefillTooLong: return "Prefill sequence length " + message + " exceeds max 256";
    case Kind::sequenceTooLong: return "KV cache length " + message + " exceeds max 768";
    case Kind::predictionFailed: return "CosyVoice3 prediction failed at stage: " + message;
    case Kind::embeddingTableMissing: return "CosyVoice3 embedding table missing: " + message;
    case Kind::invalidShape: return "CosyVoice3 shape mismatch: " + message;
    case Kind::notInitialized:
        return "CosyVoice3 pipeline not initialized \xE2\x80\x94 call loadIfNeeded() first.";
    }
    // Reached only for a value that is no enumerator, as each one returns above.
    return {};
}

} // namespace sonexa
