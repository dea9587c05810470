#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The error of the Kokoro engine and of the custom pronunciation lexicon; every case carries one text.
class TTSError : public std::runtime_error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    TTSError(Kind kind, std::string message)
        : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}
    static TTSError downloadFailed(std::string message) { return {Kind::downloadFailed, std::move(message)}; }
    static TTSError corruptedModel(std::string message) { return {Kind::corruptedModel, std::move(message)}; }
    static TTSError modelNotFound(std::string message) { return {Kind::modelNotFound, std::move(message)}; }
    static TTSError processingFailed(std::string message) { return {Kind::processingFailed, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // "Download failed: ", "Model <text> is corrupted", "Model <text> not found", "Processing failed: ".
    static std::string describe(Kind kind, const std::string& message);

private:
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
