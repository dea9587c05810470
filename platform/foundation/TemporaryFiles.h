#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

// Temporary files of atomic writes (written beside their target, then renamed over it). A writer
// killed between the two steps leaves its temporary behind; the names say whose it was, so a store
// can sweep up what dead writers left without touching the file of a writer that is still at work.
namespace platform::tempfiles {

// The mkstemp template for a temporary beside `target`:
// "<folder>/.<name>.parlora-tmp-<pid>-XXXXXX". Hidden, and never ending in the target's extension,
// so listings that pick documents by extension skip it. A name too long to leave room for the rest
// is shortened in the temporary's name, so any name the file system holds can be written.
std::string temporaryTemplate(const std::filesystem::path& target);
// The most bytes that the temporary's name adds to its target's name (the dot, the mark, the longest
// process id and the suffix): a name that leaves this room gets a temporary with the whole name.
std::size_t temporaryExtraBytes();

// Which names a sweep takes for temporaries. Only the pattern above carries this program's mark;
// the earlier writers' patterns (".<name>.tmpXXXXXX" of meeting files and voice prints,
// "<name>.tmp-XXXXXX" of settings) are the names other programs give their temporaries too, so
// they are swept only in folders that are this program's alone.
enum class Patterns { ownMarkOnly, withEarlierWriters };

// Removes the temporaries in `folder` (not below it) whose writer is gone: files of the pattern
// above whose process no longer exists, or that this process's id wrote before this process
// started; with `Patterns::withEarlierWriters` also files of the earlier patterns older than this
// process. Only regular files are removed, and none that a writer holds (see below). Returns how
// many were removed.
int removeStaleTemporaries(const std::filesystem::path& folder, Patterns patterns);

// Held writes. A writer holds a lock (flock) on what it writes for as long as it writes; the lock
// ends with the writer however it ends, and every process that shares the disk sees it, in any
// process namespace and on any machine (on NFS through the server's locks), where a process id says
// whether a writer lives only within one namespace on one machine. A sweep takes only what no
// writer holds. Names still carry the writer's process id, so that a sweep leaves alone what this
// process made (on NFS a process does not see its own locks).

// Makes the temporary of `pattern` (from temporaryTemplate(); its "XXXXXX" are replaced by the name
// made) opened read-write with `flags` added, and holds it as long as the descriptor, or a
// duplicate of it, is open; the descriptor, or -1 with errno set. A temporary that a sweep took
// between its making and its lock is made again under another name.
int createHeldTemporary(std::string& pattern, int flags = 0);
// Holds `folder` (through a lock file in it, named lockFileName) as long as the descriptor is open;
// the descriptor, or -1 with errno set (ENOENT: the folder is gone, a sweep took it since it was made).
int holdFolder(const std::filesystem::path& folder);
inline constexpr const char* lockFileName = ".parlora-lock";

// Removes the temporaries with the program's mark in `folder` (not below it) that no writer holds,
// and that this process did not make; how many. Older ones that no one ever held (written before
// writers held them) go too.
int removeUnheldTemporaries(const std::filesystem::path& folder);
// Removes the temporaries with the program's mark beside `target` that were written for it, by any
// writer, held or not: for a file that is gone for good (a deleted meeting), whose writer's rename (a
// disk helper's, held by a disk that stalls) would otherwise bring it back. How many.
int removeTemporariesOf(const std::filesystem::path& target);
// Removes `folder` and what it holds when no writer holds it; whether it did. `writer` is the
// process id its name carries: this process's own folders are left alone unless they are older
// than this process.
bool removeFolderUnlessHeld(const std::filesystem::path& folder, pid_t writer);

// Whether the writer `writer` that made `entry` is gone: no process has its id, or this process has
// it and `entry` was last changed before this process started.
bool writerGone(pid_t writer, const std::filesystem::path& entry);
// Whether `entry` was last changed before this process started (false when it cannot be looked at).
bool olderThanThisProcess(const std::filesystem::path& entry);

} // namespace platform::tempfiles
