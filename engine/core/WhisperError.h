#pragma once

#include <stdexcept>
#include <string>

namespace auralex {

// The engine's one error: the kind says what failed, the message why.
class WhisperError : public std::runtime_error {
public:
    enum class Kind {
        tokenizerUnavailable,
        modelsUnavailable,
        prefillFailed,
        audioProcessingFailed,
        decodingLogitsFailed,
        segmentingFailed,
        loadAudioFailed,
        prepareDecoderInputsFailed,
        transcriptionFailed,
        decodingFailed,
        microphoneUnavailable,
        initializationError,
    };

    WhisperError(Kind kind, std::string message);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The message; every read also logs it at error level through the engine's logger.
    std::string errorDescription() const;

    // Same kind and same message.
    bool operator==(const WhisperError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

private:
    Kind kind_;
    std::string message_;
};

// The case name, such as "modelsUnavailable".
std::string toString(WhisperError::Kind kind);

} // namespace auralex
