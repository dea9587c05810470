#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// The program's journal of the small files it writes (the meetings' documents and the files beside
// them, the settings, the speakers' names): each change is written whole into the spool, a folder in
// the runtime folder (a tmpfs, which never waits for a disk) beside the saving lock, before the disk is
// asked for it, and leaves it once that state, or a newer one of its file, is in place and synced. A
// run that is killed, a disk that refuses or holds a change, a quit that cannot wait for the disk:
// what the spool holds, the next start puts in place before it reads those files. The spool lives no
// longer than the runtime folder: the end of the person's last session removes that folder, and a
// restart empties it; what it held then is lost, and those files keep the state the disk took last.
// An entry is written whole under a hidden name and renamed to "<sequence>.entry". Sequences only
// grow, within a process and across the processes of one boot (see spoolFile): an entry written later
// has the larger one, also where the spool was made anew meanwhile.
// The one rule of the spool, which every reader keeps to through readByTheRule() (the start's takeUp,
// leftOver and header read, a helper's take-up and the look right before each of its renames):
// - Of each file, only its newest entry (by sequence, counting the entries helpers hold and those that
//   wait) is ever put in place; every older one ends unplaced (one a helper holds, by that helper).
// - The newest entry waits to be put in place (EntryLife::waiting), or a helper that puts it in place
//   holds it (a lock of the entry itself) from then until its file is synced (EntryLife::held); no one
//   else puts it in place meanwhile. A helper whose sync failed, or that was killed, lets go of it: it
//   waits again, for the next start.
// - It ends once it, or a newer state of its file, is in place and synced, or the meeting it belongs
//   to (its group) is deleted, whoever holds it; and, where no helper holds it, once a newer state of
//   its file is whole in the spool. Every end but a helper's of the very entry it holds (endHeld, never
//   one that took its name since) goes through endOlder(), which keeps to this rule, readByTheRule()
//   included. Nothing is put in place where a newer entry of its file, or a newer state in place,
//   exists.
// What an entry says is acted on only where someone else could not have said it: the spool must be a
// private folder of the person's (RuntimeFolder.h: whyNotPrivate), each entry theirs, and its target
// one of the program's own files (OwnFiles.h), which the program names, never the entry.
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
    // The length of the file's bytes, which an entry read for its header alone does not hold.
    std::uint64_t dataBytes = 0;
    // A helper held it when it was read by the rule (readByTheRule, leftOver): it puts it in place, or
    // has, and waits for its sync; nobody else puts it in place meanwhile.
    bool held = false;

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
inline constexpr std::uint64_t maxSpooledFileBytes = std::uint64_t(64) << 20;
// Bounds of the spool as a whole, which lives in memory (a tmpfs) and, at a start, in the program's:
// far more than a quit leaves of the few files a person changed last, far less than what would crowd
// the machine's memory. A file the full spool does not take is written by the quit itself, as without
// a helper, and named where the disk refuses it.
inline constexpr std::size_t maxSpooledEntries = 1024;
inline constexpr std::uint64_t maxSpoolBytes = std::uint64_t(128) << 20;
// Where entries that cannot be read (damaged, cut short, of another version) or that are not acted on
// (another user's, aimed outside the program's folders) are moved aside, once, within the spool. It
// keeps the latest of them, to be looked at, within bounds of its own far below the spool's: crafted
// entries at every start would fill the machine's memory, which the runtime folder lives in.
inline constexpr const char* setAsideFolderName = "damaged";
inline constexpr std::size_t maxSetAsideEntries = 16;
inline constexpr std::uint64_t maxSetAsideBytes = std::uint64_t(16) << 20;
// Where a spool that is no private folder of the person's is moved, once, beside it: nothing in it
// is acted on, and the next file the quit keeps goes into a new one.
inline constexpr const char* setAsideSpoolName = "parlora-spool.set-aside";

// The spool that goes with the saving lock `savingLock`: a folder beside it.
std::filesystem::path spoolFolder(const std::filesystem::path& savingLock);

// Writes `bytes` as the next entry of the spool `folder` (made, 0700, where missing), its sequence
// past the spool's last one and at least the nanoseconds since the machine booted (one clock for all
// processes of a boot, which never goes back), to be put at
// `target` with `mode`, for the writer's change `key` of `group` (see SpooledFile). The entry's path;
// throws std::system_error (ENOSPC where the spool is full, EPERM where `folder` is no private folder
// of the person's: a link, another user's, open to others).
std::filesystem::path spoolFile(const std::filesystem::path& folder, const std::filesystem::path& target,
                                std::string_view bytes, mode_t mode, std::string_view key = {},
                                std::string_view group = {});

// What the spool `folder` still takes: so many more entries, of so many bytes in all (an entry's
// header and names included), within its bounds and the room left on the runtime folder's disk. Only
// looked at: a quit that keeps more than this finds the spool full (ENOSPC).
struct SpoolRoom {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
};
SpoolRoom roomLeft(const std::filesystem::path& folder);
// The bytes an entry of a file of `fileBytes` at `target` takes in the spool.
std::uint64_t entryBytes(const std::filesystem::path& target, std::uint64_t fileBytes, std::string_view key = {},
                         std::string_view group = {});

// The entry at `entry`, or nothing (and why in `why`) where it cannot be read, breaks a bound, or is
// not the person's own. With `headerOnly`, its bytes are left unread (dataBytes says how many).
std::optional<SpooledFile> readSpooled(const std::filesystem::path& entry, std::string* why = nullptr,
                                       bool headerOnly = false);
// Reads the bytes of an entry read for its header alone; false (and why) where it changed meanwhile.
bool readSpooledBytes(SpooledFile& file, std::string* why = nullptr);

// Where an entry is in its life (see above): waiting to be put in place, held by a helper that puts
// it in place or waits for its sync (a start leaves such an entry to it), or ended (gone).
enum class EntryLife { waiting, held, ended };
EntryLife lifeOf(const std::filesystem::path& entry);

// Whether another open file description holds an exclusive lock (flock) of `file`: a helper's of an
// entry or of the saving lock. Never waits, neither for the lock nor for a writer of a FIFO there.
bool lockedExclusively(const std::filesystem::path& file);

// The sequence of the entry `entry` by its name; 0 for a name that is no entry's.
std::uint64_t sequenceOfEntry(const std::filesystem::path& entry);

// The last sequence the spool `folder` has given (0 for none yet): the stamp of a state put in place
// now, which is newer than every entry up to it.
std::uint64_t lastSequence(const std::filesystem::path& folder);

// What has come: a newer state of the file `target`, or the delete of the meeting `group`; each where
// given. It ends the entries of that file, or of that group, up to the sequence `upTo`: with `synced`
// (that state is in place and synced, the delete landed, or the journal could not take that state, so
// that no older one may go over it), whoever holds them; without (that state is only whole in the
// spool), those no helper holds: one a helper holds may be in a sync that holds whoever else writes
// its file, and is left to that helper, which never puts it in place any more (stillNewest).
struct Landed {
    std::filesystem::path target;
    std::string group;
    std::uint64_t upTo = 0;
    bool synced = true;
};
// Ends (removes) every entry of the spool `folder` that `landed` makes older, by the one rule (see
// above); how many it ended. Entries that cannot be read are left to the readers.
std::size_t endOlder(const std::filesystem::path& folder, const Landed& landed);

// The spool `folder` as the one rule reads it (see above), by sequence, the headers alone: of each file
// its newest entry, where it waits (to be put in place) or a helper holds it (left to that helper;
// SpooledFile::held says so). Every older entry of a file ends unplaced: one that waits here, as
// endOlder() ends it (`ended` counts them), one a helper
// holds by that helper, which never puts it in place any more and removes it once its sync returns
// (`heldOlder`: its file may be in a sync that holds whoever else writes it until the disk answers).
// Read as readSpool() reads it: what cannot be read is set aside and named in `unreadable`.
struct SpoolReading {
    std::vector<SpooledFile> waiting;
    std::vector<SpooledFile> held;
    std::vector<SpooledFile> heldOlder;
    std::size_t ended = 0;
};
SpoolReading readByTheRule(const std::filesystem::path& folder, std::vector<std::string>* unreadable = nullptr);

// The look right before a helper puts `file`, whose entry it holds open at `heldFd`, in place: whether
// that very entry is still in the spool and, by the one rule (readByTheRule), the newest of its file.
bool stillNewest(const SpooledFile& file, int heldFd);

// Ends the entry `entry` a helper holds open at `heldFd`: only that very file, never another that
// has taken its name since (a spool made anew); whether it ended it.
bool endHeld(const std::filesystem::path& entry, int heldFd);

// Every whole entry of the spool `folder`, by sequence (with `headerOnly`, without their bytes). A
// spool that is no private folder of the person's (a link, another user's, open to others) is not read
// at all: it is set aside once (a link removed, a folder renamed setAsideSpoolName), for a new one to
// be made, and said in `unreadable`; an entry that cannot be read is moved aside (setAside) and named
// in `unreadable`.
std::vector<SpooledFile> readSpool(const std::filesystem::path& folder, std::vector<std::string>* unreadable = nullptr,
                                   bool headerOnly = false);

// Moves the entry `entry` out of the spool's reach, into its folder setAsideFolderName, once: it is
// never put in place, and never said again. That folder keeps the latest maxSetAsideEntries within
// maxSetAsideBytes: the oldest go to make room, and an entry larger than all of it is removed, as is
// one where that folder cannot be made (something else at its name is taken away first). What became
// of it, for the log ("moved aside into …", "removed: …").
std::string setAside(const std::filesystem::path& entry);

// Of `files`, those whose target lies in one of the program's own folders `roots` by its name
// (OwnFiles.h: beneath); the others are set aside, each named in `refused`. Touches no target's disk.
std::vector<SpooledFile> keepOwn(std::vector<SpooledFile> files, const std::vector<std::filesystem::path>& roots,
                                 std::vector<std::string>* refused);

} // namespace platform::diskhelper
