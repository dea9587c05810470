/*
 * Turns an error kind and its payload into one description, built once when the error is
 * constructed.
 */
#include "toolkit/asr/families/decoder_only/Qwen3AsrError.h"

namespace sonexa {

std::string Qwen3AsrError::describe(Kind kind, const std::string& message) {
    switch (kind) {
    case Kind::modelNotFound: return "Qwen3-ASR model not found: " + message;
    case Kind::encoderFailed: return "Audio encoder failed: " + message;
    case Kind::decoderFailed: return "Decoder failed: " + message;
    case Kind::generationFailed: return "Generation failed: " + message;
    case Kind::invalidVocabulary: return "Invalid vocabulary file";
    }
    return message;
}

// The base class is initialised before the members, so describe reads the message before it is
// moved into message_.
Qwen3AsrError::Qwen3AsrError(Kind kind, std::string message)
    : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

} // namespace sonexa
