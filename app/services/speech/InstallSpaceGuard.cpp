/*
 * Decides, before more of an install is written, whether the target disk has room for it. The
 * constructor looks up the disk of the recordings once, and each check compares the target's disk
 * with it to choose whether the reserve applies. The first check that fails stores its numbers,
 * logs them and stops the token; the error is later built from those stored numbers, so it is
 * meaningful only after a refusal.
 */
#include "app/services/speech/InstallSpaceGuard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "app/model/AppPaths.h"
#include "platform/log/Log.h"

namespace fs = std::filesystem;

namespace parlora {

namespace {

// "53.7 MB"; with a decimal comma for the German message.
std::string megabytes(std::uintmax_t bytes, char point = '.') {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / double(1 << 20));
    std::string result = text;
    std::replace(result.begin(), result.end(), '.', point);
    return result;
}

// The nearest folder of the path that exists ("." for a relative path with none).
fs::path existingFolder(fs::path folder) {
    std::error_code error;
    // The root is its own parent, so comparing with parent_path ends the climb there; a relative
    // "a/b" climbs to "a" and then to the empty path.
    while (!folder.empty() && !fs::is_directory(folder, error) && folder != folder.parent_path())
        folder = folder.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// The disk of an existing folder; absent where it cannot be told.
std::optional<std::uintmax_t> diskOf(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uintmax_t>(info.st_dev);
}

} // namespace

fs::path InstallSpaceGuard::defaultRecordingsFolder() {
    return AppPaths::applicationSupportDirectory() / "Parlora" / "Audio";
}

// An outer token that is already stopped runs the callback inside this constructor, so source_
// must stay declared before forward_.
InstallSpaceGuard::InstallSpaceGuard(std::uintmax_t reserveBytes, fs::path recordingsFolder, std::stop_token outer)
    : reserveBytes_(reserveBytes), recordingsDisk_(diskOf(existingFolder(std::move(recordingsFolder)))),
      forward_(std::move(outer), std::function<void()>([this] { source_.request_stop(); })) {}

bool InstallSpaceGuard::check(const fs::path& folder, std::uintmax_t bytes) {
    // A refusal is final, so the stored numbers stay those of the first failed check.
    if (refused_) return false;
    const fs::path existing = existingFolder(folder);
    std::error_code error;
    const fs::space_info space = fs::space(existing, error);
    if (error) return true;
    // Unless both disks are known and differ, the reserve holds.
    const auto disk = recordingsDisk_ ? diskOf(existing) : std::nullopt;
    const std::uintmax_t kept = !disk || *disk == *recordingsDisk_ ? reserveBytes_ : 0;
    // The first comparison keeps the unsigned subtraction from wrapping. With 300 MB free and 256
    // MB kept, 44 MB may be written: 50 MB is refused, though it passes where nothing is kept.
    if (space.available >= kept && space.available - kept >= bytes) return true;
    freeBytes_ = space.available;
    neededBytes_ = bytes;
    keptBytes_ = kept;
    refused_ = true;
    platform::Log::parlora("Models: " + megabytes(space.available) + " free on the disk of " + existing.string() + ", " +
                               megabytes(bytes) + " still to write" +
                               (kept ? " and " + megabytes(kept) + " kept for recordings" : std::string()) +
                               ": the install stops",
                           platform::LogLevel::error);
    // Comes last because stop callbacks run inside this call and may already ask for refused() or
    // error().
    source_.request_stop();
    return false;
}

ModelInstallError InstallSpaceGuard::error() const {
    std::string message = "Speicher voll: " + megabytes(freeBytes_, ',') + " frei, " + megabytes(neededBytes_, ',') + " wären noch zu schreiben";
    if (keptBytes_) message += ", und " + megabytes(keptBytes_, ',') + " bleiben für Aufnahmen frei";
    return ModelInstallError(ModelInstallError::Kind::noSpace, message);
}

} // namespace parlora
