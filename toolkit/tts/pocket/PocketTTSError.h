#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The error of PocketTTS operations; every case carries one text.
class PocketTTSError : public std::runtime_error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    PocketTTSError(Kind kind, std::string message)
        : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}
    static PocketTTSError downloadFailed(std::string message) { return {Kind::downloadFailed, std::move(message)}; }
    static PocketTTSError corruptedModel(std::string message) { return {Kind::corruptedModel, std::move(message)}; }
    static PocketTTSError modelNotFound(std::string message) { return {Kind::modelNotFound, std::move(message)}; }
    static PocketTTSError processingFailed(std::string message) { return {Kind::processingFailed, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // "Download failed: ", "Model <text> is corrupted", "Model <text> not found", "Processing failed: ".
    static std::string describe(Kind kind, const std::string& message);

private:
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
