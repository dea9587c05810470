/*
 * Builds the error text by putting a prefix chosen by kind before the message, while the bare
 * message is stored separately.
 */
#include "toolkit/asr/families/encoder_decoder/CohereAsrError.h"

namespace sonexa {

namespace {

std::string prefix(CohereAsrError::Kind kind) {
    switch (kind) {
    case CohereAsrError::Kind::modelNotFound: return "Model not found: ";
    case CohereAsrError::Kind::encodingFailed: return "Encoding failed: ";
    case CohereAsrError::Kind::decodingFailed: return "Decoding failed: ";
    case CohereAsrError::Kind::invalidInput: return "Invalid input: ";
    case CohereAsrError::Kind::generationFailed: return "Generation failed: ";
    }
    return {};
}

} // namespace

// The base class is initialised first, so the text is joined before message is moved from.
CohereAsrError::CohereAsrError(Kind kind, std::string message)
    : std::runtime_error(prefix(kind) + message), kind_(kind), message_(std::move(message)) {}

} // namespace sonexa
