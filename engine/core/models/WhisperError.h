#pragma once

#include <stdexcept>
#include <string>

namespace auralex {

// The speech engine's one error: every failure of an engine stage is one of these kinds, each with
// its message text.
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

    WhisperError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const { return kind_; }
    const char* message() const { return what(); }
    // The message, as shown to users; reading it also writes it to the engine log at error level.
    std::string description() const;

    static WhisperError modelsUnavailable(const std::string& message) { return {Kind::modelsUnavailable, message}; }
    static WhisperError audioProcessingFailed(const std::string& message) { return {Kind::audioProcessingFailed, message}; }
    static WhisperError loadAudioFailed(const std::string& message) { return {Kind::loadAudioFailed, message}; }

private:
    Kind kind_;
};

// "tokenizerUnavailable", "modelsUnavailable", ... (the enumerator's name).
std::string toString(WhisperError::Kind kind);

} // namespace auralex
