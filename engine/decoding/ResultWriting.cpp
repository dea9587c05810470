/*
 * Formats times and subtitle entries as text and stores finished text in a file. The SRT and VTT
 * helpers both build on formatTime, differing in the decimal marker and in whether hours are
 * forced. A failed folder check, write or rename comes back as an error code in place of the URL.
 */
#include "engine/decoding/ResultWriting.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

namespace auralex {

// Fields are truncated, not rounded. With "." as marker, 3661.5 gives 01:01:01.500, and 61.5 gives
// 01:01.500 unless hours are forced.
std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours, const std::string& decimalMarker) {
    const auto hours = static_cast<long long>(seconds / 3600.0f);
    const auto minutes = static_cast<long long>(std::fmod(seconds, 3600.0f) / 60.0f);
    const auto wholeSeconds = static_cast<long long>(std::fmod(seconds, 60.0f));
    const auto milliseconds = static_cast<long long>((seconds - std::floor(seconds)) * 1000.0f);
    char text[96];
    if (alwaysIncludeHours || hours >= 1) {
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%s%03lld", hours, minutes, wholeSeconds, decimalMarker.c_str(),
                      milliseconds);
    } else {
        std::snprintf(text, sizeof text, "%02lld:%02lld%s%03lld", minutes, wholeSeconds, decimalMarker.c_str(), milliseconds);
    }
    return text;
}

std::string ResultWriting::formatSrtEntry(int64_t index, float start, float end, const std::string& text) {
    return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " + formatTime(end, true, ",") + "\n" + text +
           "\n\n";
}

std::string ResultWriting::formatVttCue(float start, float end, const std::string& text) {
    return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" + text + "\n\n";
}

WriteResult ResultWriting::writeAtomically(const std::filesystem::path& path, const std::string& contents) {
    std::error_code error;
    if (!std::filesystem::is_directory(path.parent_path(), error)) {
        // The error is clear when the path exists but is no folder, so that case needs a code of
        // its own.
        return error ? error : std::make_error_code(std::errc::no_such_file_or_directory);
    }
    std::random_device random;
    // Staying in the target's folder keeps the rename within one file system; the random number
    // makes a name clash between writers unlikely.
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(random()) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return std::make_error_code(std::errc::permission_denied);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        // Flushing brings out buffered write errors before the state is checked. The stream then
        // closes at the end of the block, ahead of the rename.
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(temporary, error);
            return std::make_error_code(std::errc::io_error);
        }
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        // A separate code keeps the clean-up from overwriting the rename error that is returned.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return error;
    }
    return "file://" + std::filesystem::absolute(path).lexically_normal().string();
}

} // namespace auralex
