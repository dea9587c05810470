#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// The files a quit hands to the disk helper, each kept as an entry of the spool until the helper has
// put it in place and synced it: a journal in the runtime folder (a tmpfs, which never waits for a
// disk) beside the saving lock. A helper killed before it was done (an out-of-memory kill, a kill of
// the person's processes) leaves there what it held, and the next start puts it in place before it
// reads those files; one the disk refused waits there for the next start as well. The spool lives no
// longer than the runtime folder: the end of the person's last session removes that folder, and a
// restart empties it. A helper that lives on puts in place what it has read by then; what a killed
// helper left is lost with the folder, and those files keep the state the disk took last.
// An entry is written whole under a hidden name and renamed to "<sequence>.entry": a spool holds
// only whole entries, in the order they were handed over by their sequence.
// Thread rule: any thread; one process writes a spool at a time (the one that holds the program's
// instance lock).
namespace platform::diskhelper {

struct SpooledFile {
    std::filesystem::path entry; // the spool's file
    std::uint64_t sequence = 0;
    std::filesystem::path target;
    // What the program's writer calls the change the file belongs to, and its group (empty: none).
    std::string key;
    std::string group;
    mode_t mode = 0600;
    std::string bytes;

    // The files whose meaning depends on each other's order share a chain: the files of one group
    // (the files of one meeting: its document relies on the files beside its audio), else the
    // states of one file. Chains go in place side by side, so that a folder that answers is never
    // held behind one that hangs.
    std::string chain() const { return group.empty() ? target.string() : group; }
};

// Bounds of an entry: a target path the kernel opens, and a file far larger than any the program
// keeps (its largest are meetings with long transcripts), below what would end a helper for lack of
// memory.
inline constexpr std::size_t maxSpooledPathBytes = 4096;
inline constexpr std::uint64_t maxSpooledFileBytes = std::uint64_t(256) << 20;

// The spool that goes with the saving lock `savingLock`: a folder beside it.
std::filesystem::path spoolFolder(const std::filesystem::path& savingLock);

// Writes `bytes` as the next entry of the spool `folder` (made, 0700, where missing), to be put at
// `target` with `mode`, for the writer's change `key` of `group` (see SpooledFile). The entry's path;
// throws std::system_error.
std::filesystem::path spoolFile(const std::filesystem::path& folder, const std::filesystem::path& target,
                                std::string_view bytes, mode_t mode, std::string_view key = {},
                                std::string_view group = {});

// The entry at `entry`, or nothing (and why in `why`) where it cannot be read or breaks a bound.
std::optional<SpooledFile> readSpooled(const std::filesystem::path& entry, std::string* why = nullptr);

// Every whole entry of the spool `folder`, by sequence; the names of those that cannot be read go to
// `unreadable` (they are left where they are).
std::vector<SpooledFile> readSpool(const std::filesystem::path& folder, std::vector<std::string>* unreadable = nullptr);

} // namespace platform::diskhelper
