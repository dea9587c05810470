/*
 * Builds the engine's error, logs its message on request and names its kinds.
 */
#include "engine/core/WhisperError.h"

#include "engine/support/Logging.h"

namespace auralex {

// The base class is initialized before the members, so it copies the message before message_ takes
// it by move; what() and message() therefore hold the same text.
WhisperError::WhisperError(Kind kind, std::string message)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}

std::string WhisperError::errorDescription() const {
    // Logging happens on each call, so code that only needs the text can use message() and avoid
    // repeated log entries.
    vantor::Logging::error({message_});
    return message_;
}

std::string toString(WhisperError::Kind kind) {
    switch (kind) {
    case WhisperError::Kind::tokenizerUnavailable: return "tokenizerUnavailable";
    case WhisperError::Kind::modelsUnavailable: return "modelsUnavailable";
    case WhisperError::Kind::prefillFailed: return "prefillFailed";
    case WhisperError::Kind::audioProcessingFailed: return "audioProcessingFailed";
    case WhisperError::Kind::decodingLogitsFailed: return "decodingLogitsFailed";
    case WhisperError::Kind::segmentingFailed: return "segmentingFailed";
    case WhisperError::Kind::loadAudioFailed: return "loadAudioFailed";
    case WhisperError::Kind::prepareDecoderInputsFailed: return "prepareDecoderInputsFailed";
    case WhisperError::Kind::transcriptionFailed: return "transcriptionFailed";
    case WhisperError::Kind::decodingFailed: return "decodingFailed";
    case WhisperError::Kind::microphoneUnavailable: return "microphoneUnavailable";
    case WhisperError::Kind::initializationError: return "initializationError";
    }
    // Reached only by a value outside the listed kinds, such as one cast from an integer.
    return {};
}

} // namespace auralex
