#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

// The folder the program keeps its instance lock, its socket, its saving lock, its spool and the
// track-ends records in. All of them decide what a start does with the person's files, so the folder
// must be the person's alone: another user who could make it first, or write into it, could hand the
// next start files to put anywhere the person may write.
// Thread rule: any thread.
namespace platform {

struct RuntimeFolder {
    std::filesystem::path folder;
    // Why the usual folder is not the one used, for the log; empty where it is.
    std::string said;
};

// Whether `folder` is a real folder (not a link) owned by `uid` that nobody else may enter: empty,
// else why not ("a link", "another user's", "open to others (mode 1777)").
std::string whyNotPrivate(const std::filesystem::path& folder, uid_t uid);

// The runtime folder for `uid`: `xdgRuntimeDir` where it is set and private (whyNotPrivate), else
// `<base>/parlora-<uid>` (base: `xdgRuntimeDir` where it is a real folder of the person's or root's
// that others may not write into or only as into /tmp (sticky), else `tempFolder` likewise, else /tmp) where
// that is private or can be made so (one of the person's that others may read but not write into is
// made theirs alone, 0700), else a private folder of the program's own under a name nobody
// can take first (mkdtemp), found again by later starts as long as it stays private. Empty `folder`
// (with `said`) where none can be made.
RuntimeFolder privateRuntimeFolder(const std::filesystem::path& xdgRuntimeDir, const std::filesystem::path& tempFolder,
                                   uid_t uid);

} // namespace platform
