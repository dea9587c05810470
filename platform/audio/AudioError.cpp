/*
 * Builds the audio layer's exception, adding the file's path to its text, and gives each error
 * kind a printable name.
 */
#include "platform/audio/AudioError.h"

namespace platform {

namespace {

std::string composeMessage(const std::string& message, const std::filesystem::path& path)
{
    // "Cannot open" with /a/b.wav becomes "Cannot open (/a/b.wav)"; a message that already
    // contains the path is kept, so the path is not shown twice.
    if (path.empty() || message.find(path.string()) != std::string::npos)
        return message;
    return message + " (" + path.string() + ")";
}

} // namespace

// The base class is initialized first, so the message is composed while path still holds its
// value; only then is path moved away.
AudioError::AudioError(Kind kind, const std::string& message, std::filesystem::path path, std::error_code cause)
    : std::runtime_error(composeMessage(message, path))
    , kind_(kind)
    , path_(std::move(path))
    , cause_(cause)
{
}

std::string toString(AudioError::Kind kind)
{
    switch (kind) {
    case AudioError::Kind::fileNotFound: return "fileNotFound";
    case AudioError::Kind::unsupportedFormat: return "unsupportedFormat";
    case AudioError::Kind::readFailed: return "readFailed";
    case AudioError::Kind::writeFailed: return "writeFailed";
    case AudioError::Kind::invalidFormat: return "invalidFormat";
    case AudioError::Kind::invalidArgument: return "invalidArgument";
    case AudioError::Kind::conversionFailed: return "conversionFailed";
    case AudioError::Kind::deviceUnavailable: return "deviceUnavailable";
    }
    return "unknown";
}

} // namespace platform
