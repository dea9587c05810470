#pragma once

#include <stdexcept>
#include <string>

namespace sonexa {

// The error of the LS-EEND diarizer: a kind and a message; the description puts the kind's prefix
// in front of the message.
class LSEENDError : public std::runtime_error {
public:
    enum class Kind {
        invalidMetadata,
        invalidMatrixShape,
        unsupportedAudio,
        modelPredictionFailed,
        missingFeature,
        invalidPath,
        modelLoadFailed,
    };

    LSEENDError(Kind kind, std::string message);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    static const char* prefix(Kind kind);

private:
    Kind kind_;
    std::string message_;
};

} // namespace sonexa
