#include "app/services/speech/InstallSpaceGuard.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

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

} // namespace

InstallSpaceGuard::InstallSpaceGuard(std::uintmax_t reserveBytes, std::stop_token outer)
    : reserveBytes_(reserveBytes), forward_(std::move(outer), std::function<void()>([this] { source_.request_stop(); })) {}

bool InstallSpaceGuard::check(const fs::path& folder, std::uintmax_t bytes) {
    if (refused_) return false;
    fs::path existing = folder;
    std::error_code error;
    while (!existing.empty() && !fs::is_directory(existing, error) && existing != existing.parent_path())
        existing = existing.parent_path();
    const fs::space_info space = fs::space(existing.empty() ? fs::path(".") : existing, error);
    if (error) return true;
    if (space.available >= reserveBytes_ && space.available - reserveBytes_ >= bytes) return true;
    freeBytes_ = space.available;
    neededBytes_ = bytes;
    refused_ = true;
    platform::Log::parlora("Models: " + megabytes(space.available) + " free on the disk of " + existing.string() + ", " +
                               megabytes(bytes) + " still to write and " + megabytes(reserveBytes_) +
                               " kept for recordings: the install stops",
                           platform::LogLevel::error);
    source_.request_stop();
    return false;
}

ModelInstallError InstallSpaceGuard::error() const {
    return ModelInstallError(ModelInstallError::Kind::noSpace,
                             "Speicher voll: " + megabytes(freeBytes_, ',') + " frei, " + megabytes(neededBytes_, ',') +
                                 " wären noch zu schreiben, und " + megabytes(reserveBytes_, ',') +
                                 " bleiben für Aufnahmen frei");
}

} // namespace parlora
