#pragma once

namespace platform {

// Puts what the file (or folder) open at `fd` holds on the disk: fsync, or fdatasync with `dataOnly`.
// Returns 0, or the system's error number.
// The sync runs in the program's disk helper (DiskHelper.h) while the calling thread waits for its
// answer as it would for the sync itself: a sync of a disk that hangs keeps only the helper, never the
// program, whose end would otherwise wait for it with everything the program holds. Where no helper
// can be started, the calling thread syncs itself.
int syncToDisk(int fd, bool dataOnly = false);

} // namespace platform
