#pragma once

#include <filesystem>
#include <limits>
#include <set>
#include <optional>
#include <string>

#include "app/model/Meeting.h"
#include "app/shell/meetings/RecordedTracks.h"

namespace parlora {

// The ends of a recording's tracks that a quit still held in memory for a disk that did not take
// them. The quit cannot know whether they ever reach the file: without a disk helper they end with the
// process; handed to one, the helper may be killed, the disk may refuse them, a power cut may take
// what was not synced. So the quit keeps the length each file has once all it recorded is in it (in
// the meeting and, since the disk may hold the meeting's file as well, in the runtime folder, which
// outlives the process), and the next start compares that with what the file holds: the difference is
// what the meeting says is missing. Beside them the meeting says the audio a disk cost while it was
// recorded (Meeting::micLostSeconds), which the stop knows.
// Thread rule: pure functions, except keep, take, missing, writesLock and awaitWrites, which touch
// files: never the UI thread for those, save keep and writesLock at the quit (the runtime folder is
// memory, not a disk); awaitWrites may wait as long as a disk holds the helper's writes.
struct TrackEnds {
    struct Seconds {
        std::optional<double> mic, system;
        bool any() const { return mic || system; }
        bool operator==(const Seconds&) const = default;
    };
    // Less than this is no gap a person hears, and no note: what a file holds and what was counted for
    // it differ by the resampler's last frames.
    static constexpr double noticeable = 0.05;

    // Keeps the lengths the meeting's tracks have once all they recorded is in them, as
    // `folder`/<id>.json, replacing what was kept for it before. Writes nothing without a folder.
    static void keep(const std::filesystem::path& folder, const Uuid& meetingID, const Seconds& recorded);
    // What keep() left for the meeting, taken out of `folder`; none where nothing is kept or it cannot
    // be read, is another user's, or holds a length that is not finite, is negative or passes
    // `longestSeconds` (what the meeting can have recorded since it began): said in the log. The
    // folder is only used as a private folder of the person's, and no link in it is followed.
    static std::optional<Seconds> take(const std::filesystem::path& folder, const Uuid& meetingID,
                                       double longestSeconds = std::numeric_limits<double>::max());
    // The lock file in `folder` that the disk helper holds while it writes the end of the meeting's
    // track a quit handed it (DiskHelper.h: writeAt), the folder made where missing; empty where the
    // folder is not one to use (said in the log).
    static std::filesystem::path writesLock(const std::filesystem::path& folder, const Uuid& meetingID, AudioSource source);
    // Waits until no disk helper writes an end of the meeting's tracks any more (as long as the disk
    // holds those writes; said in the log where it waits), and removes their lock files: until then
    // the tracks lack what is on its way, which is not missing.
    static void awaitWrites(const std::filesystem::path& folder, const Uuid& meetingID);
    // Removes the records in `folder` of meetings not among `meetings`, and whatever else it holds
    // (a quit's cut-off part, a file of no meeting's name): a record is of use only to its meeting.
    // A lock file a helper still holds stays for awaitWrites().
    static void removeOthers(const std::filesystem::path& folder, const std::set<Uuid>& meetings);
    // What each track lacks at its end of `recorded`: the track's file (the meeting's path, else its
    // name in `audioFolder`) read with `probe`. A track that cannot be read is said by its own note, not
    // here; a track that lacks less than `noticeable` lacks nothing.
    static Seconds missing(const Seconds& recorded, const Meeting& meeting, const std::filesystem::path& audioFolder,
                           const TrackProbe& probe);
    // The meeting as the comparison leaves it: the missing seconds kept, the recorded ones done with.
    static void settle(Meeting& meeting, const Seconds& missing);
    // What the tracks lack: audio a disk held past what memory keeps while recording ("Aufnahme: In
    // der Mikrofon-Spur fehlen 2,4 Sekunden. Der Datenträger hat …"), then, on a line of its own, the
    // ends a quit left in memory ("Aufnahme: Am Ende der Mikrofon-Spur fehlen 2,4 Sekunden. Sie waren
    // noch nicht auf dem Datenträger, als Parlora beendet wurde."); none when nothing is missing.
    static std::optional<std::string> note(const Meeting& meeting);
    // `tracksNote` (what the tracks' files say of themselves), followed by note() on a line of its own.
    static std::optional<std::string> withNote(const std::optional<std::string>& tracksNote, const Meeting& meeting);
};

} // namespace parlora
