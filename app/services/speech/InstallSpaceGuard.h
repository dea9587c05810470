#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "conversion/fetch/ModelInstallError.h"

namespace parlora {

// Keeps a model install from taking the disk recordings are written to below the space kept free for
// them: a recording started while a model installs shares that disk with it, and must keep running
// when the install ends. A disk that holds no recordings (a model cache of its own) only needs room
// for what the install writes there. The install runs on the guard's token; a check that finds too
// little space left stops it, and the install then throws error() instead of a cancellation.
// Thread rule: one install's thread checks; the token may be read anywhere.
class InstallSpaceGuard {
public:
    // An hour of a meeting's two tracks as they are written (16 kHz, 16-bit mono: 2 x 115 MB), with room
    // for the meeting's own files besides: a recording started during an install runs on for an hour.
    static constexpr std::uintmax_t recordingReserveBytes = 256ull << 20;

    // <application support>/Parlora/Audio, where the meetings' recordings are written.
    static std::filesystem::path defaultRecordingsFolder();

    // `recordingsFolder` need not exist yet: the disk of the nearest folder of its path that does counts.
    InstallSpaceGuard(std::uintmax_t reserveBytes, std::filesystem::path recordingsFolder, std::stop_token outer);
    InstallSpaceGuard(const InstallSpaceGuard&) = delete;
    InstallSpaceGuard& operator=(const InstallSpaceGuard&) = delete;

    // The install's token: stopped by the caller's token or by a failed check.
    std::stop_token token() const { return source_.get_token(); }
    // False, and the install stopped, when writing `bytes` more below `folder` (or the nearest folder
    // of its path that exists) would not fit on its disk, or would leave less than the reserve free
    // where that disk is the recordings' one. A disk whose space cannot be read passes.
    bool check(const std::filesystem::path& folder, std::uintmax_t bytes = 0);
    // True once a check failed.
    bool refused() const { return refused_; }
    // The failure to throw once refused: kind noSpace.
    ModelInstallError error() const;

    std::uintmax_t reserveBytes() const { return reserveBytes_; }

private:
    std::uintmax_t reserveBytes_;
    // The disk of the recordings' folder, found once: checks run on every progress report.
    std::optional<std::uintmax_t> recordingsDisk_;
    std::stop_source source_;
    std::stop_callback<std::function<void()>> forward_;
    std::atomic<bool> refused_{false};
    std::uintmax_t freeBytes_ = 0; // at the failed check
    std::uintmax_t neededBytes_ = 0;
    std::uintmax_t keptBytes_ = 0; // the reserve on the refused disk, 0 off the recordings' disk
};

} // namespace parlora
