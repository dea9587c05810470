/*
 * Builds the sliding-window errors through one factory per kind, so that what() carries a fixed
 * English text and the bare detail is kept apart as the payload. The recogniser wraps a caught
 * exception here, logs it with printed() and chooses its recovery by kind().
 */
#include "toolkit/asr/streaming/SlidingWindowAsrError.h"

#include "toolkit/shared/ml/ASRError.h"

namespace sonexa {

SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, const std::string& description, std::string payload,
                                             std::exception_ptr underlying)
    : std::runtime_error(description), kind_(kind), payload_(std::move(payload)), underlying_(std::move(underlying)) {}

// No exception lies behind this error, so underlying() is null.
SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Kind::streamAlreadyExists, std::string("A stream already exists for source: ") + toString(source),
            toString(source), nullptr};
}

// The caught exception is turned into text now and also kept, so a caller can still rethrow the
// original through underlying().
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    const auto text = ASRError::describe(underlying);
    return {Kind::audioBufferProcessingFailed, "Audio buffer processing failed: " + text, text, underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
    const auto text = ASRError::describe(underlying);
    return {Kind::audioConversionFailed, "Audio conversion failed: " + text, text, underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
    const auto text = ASRError::describe(underlying);
    return {Kind::modelProcessingFailed, "Model processing failed: " + text, text, underlying};
}

// The message is stored twice: behind the prefix for what(), and bare for printed().
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    return {Kind::invalidConfiguration, "Invalid configuration: " + message, message, nullptr};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, "ASR models have not been loaded", {}, nullptr};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, "Audio buffer overflow occurred", {}, nullptr};
}

std::string SlidingWindowAsrError::printed() const {
    const char* name = "";
    switch (kind_) {
    case Kind::streamAlreadyExists: name = "streamAlreadyExists"; break;
    case Kind::audioBufferProcessingFailed: name = "audioBufferProcessingFailed"; break;
    case Kind::audioConversionFailed: name = "audioConversionFailed"; break;
    case Kind::modelProcessingFailed: name = "modelProcessingFailed"; break;
    case Kind::invalidConfiguration: name = "invalidConfiguration"; break;
    case Kind::modelsNotLoaded: name = "modelsNotLoaded"; break;
    case Kind::bufferOverflow: name = "bufferOverflow"; break;
    }
    // An invalidConfiguration with the message "x = 1" prints as invalidConfiguration(x = 1);
    // bufferOverflow has no payload and prints as its name alone.
    return payload_.empty() ? std::string(name) : std::string(name) + "(" + payload_ + ")";
}

} // namespace sonexa
