#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "platform/foundation/FolderSync.h"

namespace parlora {

// The whole content of a regular file, or nothing when it cannot be read (missing, a folder, a
// FIFO or device, no permission). Never blocks on a file that is not regular. `error` receives the
// reason when given.
[[nodiscard]] std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::string* error = nullptr);

// Whether the folder is marked append-only (chattr +a): files can be added there, but none renamed,
// replaced or removed. False when it is not, or when that cannot be told.
[[nodiscard]] bool onlyAppends(const std::filesystem::path& folder);

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so the target holds either the old or the new content, never a part of one. The
// temporary is named by platform::tempfiles and held by this writer until the rename, so a store
// that opens later can remove it when this writer dies before the rename, and no sweep takes it before. The file gets `mode`: private to the user unless asked otherwise.
// The folder is synced after the rename, so the new content outlives a power cut; a failure of
// that sync is thrown too (the file may then be new now and old after a cut).
// Throws std::system_error on failure; the temporary file is removed then, unless the program's end
// cut its sync off (platform::syncCutOffByTheEnd): then it is left to the next start's sweep. A
// folder that only allows appending is refused (EPERM) before anything is made there: the temporary
// could be neither moved into place nor removed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// How writeFileAtomically() puts a file in place, for a writer that runs off the caller's thread.
struct ReplaceOptions {
    mode_t mode = 0600;
    // False: neither the file nor its folder is synced (the quit, when the process ends before a slow
    // disk would finish a sync; the kernel writes the file soon after).
    bool durable = true;
    // Runs the rename it is given, or declines to when a later write of the same file is in place
    // already; returns whether it ran it. Unset: the rename always runs.
    std::function<bool(const std::function<void()>& rename)> commit;
    // Asked right before each sync when set, with the folder of the file: false leaves that sync out
    // (the quit came while the write ran, and this disk's syncs are slow).
    std::function<bool(const std::filesystem::path& folder)> stillDurable;
    // Set: offered the whole file first, to put in place elsewhere (the quit hands its last files to
    // a process that outlives the program); true when it took it, through `commit` as a rename would.
    // Unset, or false: the file is written here.
    std::function<bool(const std::filesystem::path& path, std::string_view data, mode_t mode)> handOver;
    // Set: whether the quit has taken this write over, to run it again itself (the process ends while
    // this one still waits for its disk): a failure of this one loses nothing then.
    std::function<bool()> takenOver;
    // Set: hears the file's path and size before anything is written or handed over.
    std::function<void(const std::filesystem::path& path, std::size_t bytes)> writing;
    // Set: hears that the file is in place here (renamed over its target), before its folder's sync.
    std::function<void(const std::filesystem::path& path)> placed;
};
void writeFileAtomically(const std::filesystem::path& path, std::string_view data, const ReplaceOptions& options);
// The same for one of the program's own files `path` in its folders `ownFolders`
// (platform/foundation/OwnFiles.h), as the disk helper puts them in place: every folder on the way
// reached from the one above without following a link, the file missing or a regular file of the
// person's, and the rename in the folder as opened. Throws platform::NotOwnFile where it is none.
void writeOwnFileAtomically(const std::vector<std::filesystem::path>& ownFolders, const std::filesystem::path& path,
                            std::string_view data, const ReplaceOptions& options);

using platform::syncFolder;

// Creates `folder` and its missing parents; the folders created below `privateRoot` (and
// `privateRoot` itself) get mode 0700 whatever the umask. `privateRoot` must be `folder` or one of
// its parents. Returns why `folder` is not there afterwards: the system's reason of the first folder
// that could not be made (a read-only disk, a folder without write access); empty when it is there.
// Callers that only write into it may ignore it: the write reports the same trouble.
std::error_code createPrivateFolders(const std::filesystem::path& folder, const std::filesystem::path& privateRoot);

// Sets an existing folder to 0700 when anyone but its owner may enter or read it; a folder of
// another user is left alone.
void tightenFolder(const std::filesystem::path& folder);

} // namespace parlora
