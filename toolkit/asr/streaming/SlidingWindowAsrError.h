#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "toolkit/shared/audio/AudioSampleSource.h"

namespace sonexa {

// The sliding-window recogniser's and its session's error, with its English descriptions.
// Thread rule: an immutable value.
class SlidingWindowAsrError : public std::runtime_error {
public:
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Kind kind() const { return kind_; }
    std::exception_ptr underlying() const { return underlying_; }
    // The case name with its payload, for log lines: "modelProcessingFailed(<description>)".
    std::string printed() const;

private:
    SlidingWindowAsrError(Kind kind, const std::string& description, std::string payload, std::exception_ptr underlying);
    Kind kind_;
    std::string payload_;
    std::exception_ptr underlying_;
};

} // namespace sonexa
