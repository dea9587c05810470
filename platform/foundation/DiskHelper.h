#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/foundation/DiskHelperSpool.h"

// The program's disk helper: a small process of its own (parlora-disk-helper, where the install put it
// relative to the installed program, under whichever prefix, or where the build put it for a program
// of the build tree; never looked for elsewhere, and run only where no one but root or the person can
// change it) that runs the program's syncs and puts in place the files its quit leaves. What it meets
// goes to the system log and to the program's standard error, where the program's own lines go.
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

// Hands `bytes` to the helper to be put in place at `path` with `mode` (written beside it, synced,
// renamed over it, its folder synced), after what it was handed before, however long the disk holds it
// and whether or not the program has ended by then. The file is kept first in the spool beside
// `savingLock` (DiskHelperSpool.h), which the next start takes up where the helper could not finish
// (takeUp), as the writer's change `key` of `group`: the files of one group, and the states of one
// file, go in place in their order, all else side by side (SpooledFile::chain). From the moment this
// returns true until every file handed over is in place, or refused, the helper holds an exclusive
// lock (flock) on `savingLock` (made if missing); each entry leaves the spool once its file is synced,
// and the helper holds the entry until then (lifeOf). The helper puts it only in the program's
// own folders `ownFolders` (OwnFiles.h; none given: the file's own folder), reached without a link.
// False where no helper takes it, the file is not one of the program's own, the spool is full, or
// without a saving lock: the caller writes the file itself. Where no helper took it, the entry stays
// in the spool all the same (`kept` hears whether it does), for the next start's writer (leftOver),
// until the caller's own write of it, or a later state, lands (endOlder). With `journaled`, the entry
// the program's writer wrote of this very state when it was asked for (DiskHelperSpool.h) is handed
// over, where it is still there, instead of a new one.
bool handOver(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
              const std::filesystem::path& savingLock, std::string_view key = {}, std::string_view group = {},
              const std::vector<std::filesystem::path>& ownFolders = {}, bool* kept = nullptr,
              const std::filesystem::path& journaled = {});

// The start, once the saving lock is free: where the spool beside `savingLock` holds files of a run
// that ended (its helper was killed, or the disk refused them), the helper takes the lock and puts them
// in place, in their order, as handOver does; true once it holds the lock. The start waits for the
// lock then, and takes what is still in the spool afterwards (leftOver). Only entries of the person's,
// in a spool of theirs alone, whose targets are files of the program's own folders `ownFolders`, are
// put in place, and of each file only its newest (readByTheRule, DiskHelperSpool.h); the others are
// moved aside and said, or end unplaced. Only the entries' headers are read here. False where the
// spool holds nothing to put in place but what helpers hold (in place, their syncs under way), no
// folders are given, or no helper takes it.
bool takeUp(const std::filesystem::path& savingLock, const std::vector<std::filesystem::path>& ownFolders);

// What the spool beside `savingLock` still holds, in its order, by its one rule (readByTheRule: the
// newest entry of each file), and leaves it there. One that waits (the disk refused it, or no helper
// could take it up) the start hands to its writer, which tries it again as every change the disk
// refuses; one a helper holds (SpooledFile::held: its take-up waits for a disk that holds its writes,
// or its sync runs) is left to that helper, and shown all the same: it is the file's latest state.
// The entry ends once that file, or a later state of it, is in place and synced (endOlder,
// DiskHelperSpool.h). Only the bytes of those are read. Entries that cannot be read, and with
// `ownFolders` those aimed elsewhere, are moved aside and said in the log.
std::vector<SpooledFile> leftOver(const std::filesystem::path& savingLock,
                                  const std::vector<std::filesystem::path>& ownFolders = {});

// Waits until every file handed over so far is in place (renamed over its target; its syncs may
// follow), or `deadline` came; true in the first case, and where nothing was handed over. False also
// where the disk refused one: it waits in the spool for the next start.
bool settled(std::chrono::steady_clock::time_point deadline);

// Hands `bytes` to the helper to be written into the file open at `fd` at `offset` (then synced, as
// handOver's files), after what was handed to it so before, however long the disk holds it and whether
// or not the program has ended by then: what the quit still holds in memory of a file the disk does
// not take. False where no helper takes it. With `heldWhileWriting`, the helper holds an exclusive lock
// (flock) of that file (made if missing) from before this returns true until every write given with it
// is written (its sync may follow): whoever reads the file after the program has ended waits for that
// lock (writesUnderWay) rather than read it without what was handed over.
// The helper's answer to each part is waited for writeAnswerWait at most (false past it): it holds a
// write whose lock another helper holds for a few seconds at most, then says no.
inline constexpr std::chrono::seconds writeAnswerWait{10};
bool writeAt(int fd, std::uint64_t offset, std::string_view bytes, const std::filesystem::path& heldWhileWriting = {});

// Whether a helper holds `heldWhileWriting` (see writeAt) now, and the wait until none does (at once
// where the file is not there). The wait may last as long as the disk holds the helper's writes.
bool writesUnderWay(const std::filesystem::path& heldWhileWriting);
void awaitWrites(const std::filesystem::path& heldWhileWriting);

// Whether someone but root or the user `uid` could change what `info` describes, a folder on the way
// down from / to the helper, entered from the folder `above` (none for / itself), or the helper: its
// owner is someone else, or others may write to it. A folder of root's with the sticky bit (/tmp) is
// no such way where it is entered from a folder nobody else can change, and what is entered from it
// is theirs alone: others may put their own things into it, but not remove or replace what the
// person or root has there.
bool othersMayChange(const struct stat& info, const struct stat* above, uid_t uid);

// Whether a lock that a helper holds while it puts files in place (see handOver) is held now.
bool savingLockHeld(const std::filesystem::path& savingLock);

// Whether the helper reading requests at the other end of `socket` speaks this program's protocol
// version (DiskHelperProtocol.h); asked once of each helper started, which is used only then.
bool speaksThisVersion(int socket);

} // namespace platform::diskhelper
