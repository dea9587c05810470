#pragma once

namespace platform {

// Puts what the file (or folder) open at `fd` holds on the disk: fsync, or fdatasync with `dataOnly`.
// Returns 0, or the system's error number.
// The sync runs in a task of its own that shares this process's memory and descriptors but is no
// thread of it, while the calling thread waits for it as it would for the sync itself. A process ends
// only once every one of its threads has left the kernel, and a thread in a sync of a disk that hangs
// (a stick that stalls, a network share that stopped answering, a FUSE folder) leaves it only when the
// sync ends: the quit that ends the process on time, with its files in place, would be held by it for
// as long. This task is left behind instead, finishes its sync, and ends alone. Where the system does
// not let such a task start, the calling thread syncs itself.
int syncToDisk(int fd, bool dataOnly = false);

} // namespace platform
