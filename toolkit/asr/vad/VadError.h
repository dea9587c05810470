#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The voice-activity detector's errors; what() is the user-facing description.
class VadError : public std::runtime_error {
public:
    enum class Kind { modelLoadingFailed, notInitialized, modelProcessingFailed };

    static VadError modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, "Failed to load VAD model", {}); }
    static VadError notInitialized() { return VadError(Kind::notInitialized, "VAD system not initialized", {}); }
    static VadError modelProcessingFailed(std::string message) {
        return VadError(Kind::modelProcessingFailed, "Model processing failed: " + message, message);
    }

    Kind kind() const { return kind_; }
    // The message of modelProcessingFailed; empty for the other cases.
    const std::string& message() const { return message_; }

private:
    VadError(Kind kind, const std::string& description, std::string message)
        : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
