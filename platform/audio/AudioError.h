#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform {

// The one error of the audio layer. Its message names the file where there is one, so a caller can
// show it as it stands.
class AudioError : public std::runtime_error {
public:
    enum class Kind {
        fileNotFound,      // nothing exists at the path
        unsupportedFormat, // the file exists but cannot be opened or decoded, or a format cannot be written
        readFailed,        // decoding failed part-way through the file
        writeFailed,       // the file cannot be created, written or completed
        invalidFormat,     // a format or buffer that cannot be made (rate, channels, capacity)
        invalidArgument,   // a buffer that does not fit the call (format, frame counts)
        conversionFailed,  // the converter cannot be made or failed while converting
        deviceUnavailable, // the sound server or a capture device cannot be reached, opened or kept
    };

    AudioError(Kind kind, const std::string& message, std::filesystem::path path = {}, std::error_code cause = {});

    Kind kind() const { return kind_; }
    // The file the error is about; empty when none.
    const std::filesystem::path& path() const { return path_; }
    // The system's reason where a system call failed (a full disk, a folder without write access),
    // so a caller can tell the user what to do without reading the message; empty otherwise.
    const std::error_code& cause() const { return cause_; }

private:
    Kind kind_;
    std::filesystem::path path_;
    std::error_code cause_;
};

// "fileNotFound", "unsupportedFormat", ... (the enumerator's name).
std::string toString(AudioError::Kind kind);

} // namespace platform
