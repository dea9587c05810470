#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonexa {

// The error of the toolkit's speech recognisers, with their fixed English messages.
// Thread rule: an immutable value, safe to pass between threads.
class ASRError : public std::runtime_error {
public:
    enum class Kind {
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        processingFailed,
        modelCompilationFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
    };

    static ASRError notInitialized() { return ASRError(Kind::notInitialized, {}, {}, {}); }
    static ASRError invalidAudioData() { return ASRError(Kind::invalidAudioData, {}, {}, {}); }
    static ASRError modelLoadFailed() { return ASRError(Kind::modelLoadFailed, {}, {}, {}); }
    static ASRError processingFailed(std::string message) {
        return ASRError(Kind::processingFailed, std::move(message), {}, {});
    }
    static ASRError modelCompilationFailed() { return ASRError(Kind::modelCompilationFailed, {}, {}, {}); }
    static ASRError unsupportedPlatform(std::string message) {
        return ASRError(Kind::unsupportedPlatform, std::move(message), {}, {});
    }
    // `underlying` is the conversion's own error; its description becomes part of the message.
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path fileURL, std::exception_ptr underlying);

    Kind kind() const { return kind_; }
    // The payload of processingFailed and unsupportedPlatform; empty for the other cases.
    const std::string& message() const { return message_; }
    // The file of fileAccessFailed; empty for the other cases.
    const std::filesystem::path& fileURL() const { return fileURL_; }
    // The underlying error of streamingConversionFailed and fileAccessFailed; null for the others.
    std::exception_ptr underlying() const { return underlying_; }
    // The message shown to the user (the same text as what()).
    std::string errorDescription() const { return what(); }

    // The description of any error: what() of a standard exception, else "Unknown error".
    static std::string describe(std::exception_ptr error);

private:
    ASRError(Kind kind, std::string message, std::filesystem::path fileURL, std::exception_ptr underlying);
    Kind kind_;
    std::string message_;
    std::filesystem::path fileURL_;
    std::exception_ptr underlying_;
};

} // namespace sonexa
