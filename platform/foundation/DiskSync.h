#pragma once

#include <cerrno>

namespace platform {

// Puts what the file (or folder) open at `fd` holds on the disk: fsync, or fdatasync with `dataOnly`.
// Returns 0, or the system's error number.
// The sync runs in the program's disk helper (DiskHelper.h) while the calling thread waits for its
// answer as it would for the sync itself: a sync of a disk that hangs keeps only the helper, never the
// program, whose end would otherwise wait for it with everything the program holds. Where no helper
// can be started, the calling thread syncs itself.
int syncToDisk(int fd, bool dataOnly = false);

// What syncToDisk() answers when the program's end cut the sync off, or came before it: the helper
// may still be syncing the file. Removing, renaming or replacing it now (or, for a folder, any entry
// in it) would wait in the kernel behind that sync and hold the ending process with it, so the caller
// leaves it as it is; a temporary stays for the next start's sweep, which takes it once the helper
// has let go of it. No sync of the system answers this number.
inline constexpr int syncCutOffByTheEnd = EINPROGRESS;

} // namespace platform
