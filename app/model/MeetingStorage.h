#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/model/FileIO.h"
#include "app/model/Meeting.h"

namespace parlora {

// Keeps the meetings on disk below <application support>/Parlora: one JSON document per meeting
// in "Meetings" (<ID>.json) and one audio folder per meeting in "Audio" (<ID>/). The only writer
// of the meeting files. Folders are created whenever their path is worked out: "Parlora" and
// everything below it with mode 0700, the files with 0600. Opening the storage closes an existing
// "Parlora" folder to other users and removes the temporaries that killed writers left in
// "Meetings".
// A meeting is written and deleted through the file it was read from, so a meeting that lives in a
// file under another name (restored from a backup) is never doubled by a save nor left behind by a
// delete.
// Thread rule: the program loads on the UI thread and writes and deletes on its writer's thread
// (SerialWriter), one at a time; the remembered files are guarded by a mutex, which both share.
class MeetingStorage {
public:
    using Clock = std::function<Date()>;

    // `applicationSupport` is the folder that holds "Parlora"; `clock` gives the current time
    // to the purge.
    explicit MeetingStorage(std::filesystem::path applicationSupport, Clock clock = {});

    std::filesystem::path baseDirectory() const;
    std::filesystem::path subdirectory(const std::string& name) const;
    std::filesystem::path audioDirectory(const Uuid& meetingId) const;
    // The same folder, with why it could not be made in `error` (the system's reason of the first
    // folder on its way that could not be created); `error` is empty when the folder is there.
    std::filesystem::path audioDirectory(const Uuid& meetingId, std::error_code& error) const;
    // Where that folder lies, worked out without looking at the disk: for a look on a worker at a
    // folder that may hang (a share that stopped answering).
    std::filesystem::path audioDirectoryPath(const Uuid& meetingId) const;
    // Where the meeting's document lives: the file it was last loaded from, else "Meetings"/<ID>.json.
    std::filesystem::path meetingFile(const Uuid& meetingId) const;

    // Every document in "Meetings" whose extension is exactly "json" and that decodes, in listing
    // order. A file that cannot be read or decoded is logged and skipped, and stays on disk. Each id
    // is loaded once: of several files with one id (a sync-conflict copy, a backup put back), the
    // one named <ID>.json wins, else the first by name; the others are logged, kept out of the
    // result and left on disk untouched. Their paths are in `duplicates` when given.
    std::vector<Meeting> loadAll(std::vector<std::filesystem::path>* duplicates = nullptr) const;

    // Writes the meeting's document atomically. False (and a log line) when the meeting cannot be
    // encoded (a time that is not finite) or written (a full disk); the previous document then stays
    // as it was. `cause` receives the system's reason of a failed write when given (empty for a
    // meeting that cannot be encoded); the log alone names the files involved.
    [[nodiscard]] bool save(const Meeting& meeting, std::error_code* cause = nullptr) const;
    // The same, put in place as `options` say (a writer off the UI thread: see SerialWriter).
    [[nodiscard]] bool save(const Meeting& meeting, std::error_code* cause, const ReplaceOptions& options) const;

    // Removes the meeting's document (the file it was read from) and its audio folder; errors are
    // ignored.
    void deleteMeeting(const Uuid& meetingId) const;
    void deleteMeeting(const Meeting& meeting) const { deleteMeeting(meeting.id); }

    // Deletes every readable meeting dated strictly before now minus `days` × 86400 seconds and
    // returns how many. A limit below 1 means "keep for ever" and deletes nothing.
    int purgeMeetings(std::int64_t days) const;

private:
    std::filesystem::path createdFolder(std::filesystem::path path) const;
    std::filesystem::path defaultMeetingFile(const Uuid& meetingId) const;

    std::filesystem::path applicationSupport_;
    Clock clock_;
    // The file each loaded meeting came from, where that is not its <ID>.json.
    mutable std::mutex sourcesMutex_;
    mutable std::map<Uuid, std::filesystem::path> sources_;
};

} // namespace parlora
