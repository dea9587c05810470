#include "app/services/speech/InstallSpaceGuard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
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
    while (!folder.empty() && !fs::is_directory(folder, error) && folder != folder.parent_path())
        folder = folder.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// True unless both disks are known and differ: where it cannot be told, the reserve holds.
bool sameDisk(const fs::path& a, const fs::path& b) {
    struct stat first {}, second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return true;
    return first.st_dev == second.st_dev;
}

} // namespace

fs::path InstallSpaceGuard::defaultRecordingsFolder() {
    return AppPaths::applicationSupportDirectory() / "Parlora" / "Audio";
}

InstallSpaceGuard::InstallSpaceGuard(std::uintmax_t reserveBytes, fs::path recordingsFolder, std::stop_token outer)
    : reserveBytes_(reserveBytes), recordingsFolder_(std::move(recordingsFolder)),
      forward_(std::move(outer), std::function<void()>([this] { source_.request_stop(); })) {}

bool InstallSpaceGuard::check(const fs::path& folder, std::uintmax_t bytes) {
    if (refused_) return false;
    const fs::path existing = existingFolder(folder);
    std::error_code error;
    const fs::space_info space = fs::space(existing, error);
    if (error) return true;
    const std::uintmax_t kept = sameDisk(existing, existingFolder(recordingsFolder_)) ? reserveBytes_ : 0;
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
    source_.request_stop();
    return false;
}

ModelInstallError InstallSpaceGuard::error() const {
    std::string message = "Speicher voll: " + megabytes(freeBytes_, ',') + " frei, " + megabytes(neededBytes_, ',') + " wären noch zu schreiben";
    if (keptBytes_) message += ", und " + megabytes(keptBytes_, ',') + " bleiben für Aufnahmen frei";
    return ModelInstallError(ModelInstallError::Kind::noSpace, message);
}

} // namespace parlora
