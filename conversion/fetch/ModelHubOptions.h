#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {
class HttpClient;
}

namespace parlora {

// Where a model install fetches published checkpoints from; what is absent takes the installer's default.
struct ModelHubOptions {
    // Base of the repository client's snapshots; absent: its default.
    std::optional<std::filesystem::path> downloadBase;
    // The hub's address; absent: the installer's registry variables, else the public hub.
    std::optional<std::string> endpoint;
    // Access token; absent: the installer's token variables.
    std::optional<std::string> token;
    // As the repository client's switch: true only the local snapshot, absent falls back to it.
    std::optional<bool> offline;
    const platform::HttpClient* httpClient = nullptr;
    // Free space that downloads and conversions leave on the disk recordings are written to; absent: the
    // space kept for recordings (InstallSpaceGuard::recordingReserveBytes).
    std::optional<std::uintmax_t> reserveBytes;
    // The folder recordings are written to (it need not exist yet): the reserve is kept on its disk,
    // and a disk that holds no recordings needs only room for what the install writes. Absent: the
    // meetings' audio folder (InstallSpaceGuard::defaultRecordingsFolder).
    std::optional<std::filesystem::path> recordingsFolder;
};

} // namespace parlora
