#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

// The program's disk helper: a small process of its own (parlora-disk-helper, beside the installed
// program, or where the build put it for a program of the build tree; never looked for elsewhere)
// that runs the program's syncs and puts in place the files its quit leaves.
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
// the system's error number; syncCutOffByTheEnd (DiskSync.h) where the program's end cut the answer
// off or came first; nothing where no helper can be started or take it (the caller syncs itself). A
// helper that went away before it answered held the file no longer: the sync is asked again of the
// next one, and only after a few such is it EIO.
std::optional<int> sync(int fd, bool dataOnly);

// The program's end is about to shut its sockets down (ProcessEnd): an answer cut off from now on is
// the end's doing, not a helper that went away, and no helper is started any more.
void programEnds();

// Whether syncs run in the helper: false where the helper's one place holds no program that can be
// run (said once in the log, with its path), and the threads that ask sync themselves.
bool syncsRunInTheHelper();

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

// Whether a lock that a helper holds while it puts files in place (see handOver) is held now.
bool savingLockHeld(const std::filesystem::path& savingLock);

} // namespace platform::diskhelper
