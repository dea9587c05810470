#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

// The program's disk helper: a small process of its own (parlora-disk-helper, beside the program
// or in its build tree) that runs the program's syncs and puts in place the files its quit leaves.
// A sync of a disk that hangs (a stick that stalls, a network share that stopped answering, a FUSE
// folder) leaves the kernel only when it ends; a thread of the program waiting in one would keep the
// whole process, its windows, its display connection, its locks and its memory, for as long. The
// helper waits there instead, holding the one descriptor it syncs and nothing else, while the
// program's thread waits for its answer on a socket, which the end of the process ends at once.
// Started at the first request, once per process; it ends once the program has ended and it has
// done what it was given.
// Thread rule: any thread, at the same time.
namespace platform::diskhelper {

// Syncs the file or folder open at `fd` (fsync, or fdatasync with `dataOnly`) in the helper: 0 or
// the system's error number, EIO where the helper took the request but no answer came; nothing where
// no helper can be started or take it (the caller syncs itself).
std::optional<int> sync(int fd, bool dataOnly);

// Hands `bytes` to the helper to be put in place at `path` with `mode` (written beside it, renamed
// over it, not synced, as the quit leaves its files), after what it was handed before, however long the disk holds it and
// whether or not the program has ended by then. From the moment this returns true until every file
// handed over is in place, the helper holds an exclusive lock (flock) on `savingLock` (made if
// missing) when one is given. False where no helper takes it: the caller writes the file itself.
bool handOver(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
              const std::filesystem::path& savingLock);

// Waits until every file handed over so far is in place (renamed over its target; its syncs may
// follow), or `deadline` came; true in the first case, and where nothing was handed over.
bool settled(std::chrono::steady_clock::time_point deadline);

// Hands `bytes` to the helper to be written into the file open at `fd` at `offset` (not synced, as
// handOver's files), after what was handed to it so before, however long the disk holds it and whether
// or not the program has ended by then: what the quit still holds in memory of a file the disk does
// not take. False where no helper takes it.
bool writeAt(int fd, std::uint64_t offset, std::string_view bytes);

// Whether a lock that a helper holds while it puts files in place (see handOver) is held now.
bool savingLockHeld(const std::filesystem::path& savingLock);

} // namespace platform::diskhelper
