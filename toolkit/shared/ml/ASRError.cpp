/*
 * Turns a failure kind and its payload into an exception with finished text. The static factories
 * pass through one private constructor, which composes the message once and stores it in the
 * runtime_error base, so what() and errorDescription() agree. Wrapped errors are described at that
 * moment, and the original exception is kept beside the text for callers that need it.
 */
#include "toolkit/shared/ml/ASRError.h"
#include "platform/foundation/ExceptionText.h"

namespace sonexa {

namespace {

// Each kind reads just the arguments it needs; the factories leave the others empty.
std::string describeKind(ASRError::Kind kind, const std::string& message, const std::filesystem::path& fileURL,
                         std::exception_ptr underlying) {
    using Kind = ASRError::Kind;
    switch (kind) {
    case Kind::notInitialized: return "AsrManager not initialized. Call initialize() first.";
    case Kind::invalidAudioData: return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
    case Kind::modelLoadFailed: return "Failed to load Parakeet CoreML models.";
    case Kind::processingFailed: return "ASR processing failed: " + message;
    case Kind::modelCompilationFailed: return "CoreML model compilation failed after recovery attempts.";
    case Kind::unsupportedPlatform: return message;
    case Kind::streamingConversionFailed:
        return "Streaming audio conversion failed: " + ASRError::describe(underlying);
    case Kind::fileAccessFailed:
        return "Failed to access audio file at " + fileURL.string() + ": " + ASRError::describe(underlying);
    }
    return {};
}

} // namespace

// The base is initialised before the members, so the message is composed while the parameters
// still hold their values; the moves come afterwards.
ASRError::ASRError(Kind kind, std::string message, std::filesystem::path fileURL, std::exception_ptr underlying)
    : std::runtime_error(describeKind(kind, message, fileURL, underlying)), kind_(kind), message_(std::move(message)),
      fileURL_(std::move(fileURL)), underlying_(std::move(underlying)) {}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    return ASRError(Kind::streamingConversionFailed, {}, {}, std::move(underlying));
}

ASRError ASRError::fileAccessFailed(std::filesystem::path fileURL, std::exception_ptr underlying) {
    return ASRError(Kind::fileAccessFailed, {}, std::move(fileURL), std::move(underlying));
}

std::string ASRError::describe(std::exception_ptr error) {
    return platform::exceptionText(error, "Unknown error");
}

} // namespace sonexa
