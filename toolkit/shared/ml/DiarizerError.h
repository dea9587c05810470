#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The diarizer's error; the toolkit's aligned-array services raise its two memory cases too.
class DiarizerError : public std::runtime_error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    explicit DiarizerError(Kind kind, std::string message = {})
        : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}
    static DiarizerError processingFailed(std::string message) {
        return DiarizerError(Kind::processingFailed, std::move(message));
    }

    Kind kind() const { return kind_; }
    // The payload of processingFailed; empty for the other cases.
    const std::string& message() const { return message_; }

    static std::string describe(Kind kind, const std::string& message);

private:
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
