/*
 * Defines the exception thrown for failures of the offline diarizer. The named factories each fix
 * the kind and pass their text to the one constructor, which stores kind and raw message and hands
 * the prefixed description to std::runtime_error. Handlers can thus branch on kind() and print
 * what().
 */
#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The offline diarizer's error: one kind per case, the message its payload, what() the description
// (a fixed prefix per kind followed by the message).
class OfflineDiarizationError : public std::runtime_error {
public:
    enum class Kind { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

    // The base class is initialised before the members, so describe() reads message before it is
    // moved into message_. The default empty message serves kinds without a payload.
    explicit OfflineDiarizationError(Kind kind, std::string message = {})
        : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

    static OfflineDiarizationError modelNotLoaded(std::string name) { return OfflineDiarizationError(Kind::modelNotLoaded, std::move(name)); }
    static OfflineDiarizationError invalidConfiguration(std::string message) {
        return OfflineDiarizationError(Kind::invalidConfiguration, std::move(message));
    }
    static OfflineDiarizationError invalidBatchSize(std::string message) {
        return OfflineDiarizationError(Kind::invalidBatchSize, std::move(message));
    }
    static OfflineDiarizationError processingFailed(std::string message) {
        return OfflineDiarizationError(Kind::processingFailed, std::move(message));
    }
    static OfflineDiarizationError exportFailed(std::string message) { return OfflineDiarizationError(Kind::exportFailed, std::move(message)); }
    static OfflineDiarizationError noSpeechDetected() { return OfflineDiarizationError(Kind::noSpeechDetected); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // Returns an owned copy of the prefixed text, unlike message(), which refers to the bare
    // payload inside this object.
    std::string errorDescription() const { return what(); }

    static std::string describe(Kind kind, const std::string& message);

private:
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
