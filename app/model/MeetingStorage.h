#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/model/Meeting.h"

namespace parlora {

// Keeps the meetings on disk below <application support>/Parlora: one JSON document per meeting
// in "Meetings" (<ID>.json) and one audio folder per meeting in "Audio" (<ID>/). The only writer
// of the meeting files. Folders are created whenever their path is worked out: "Parlora" and
// everything below it with mode 0700, the files with 0600. Opening the storage closes an existing
// "Parlora" folder to other users and removes the temporaries that killed writers left in
// "Meetings".
// Thread rule: no state besides the fixed paths; callers keep to one thread (the main thread).
class MeetingStorage {
public:
    using Clock = std::function<Date()>;

    // `applicationSupport` is the folder that holds "Parlora"; `clock` gives the current time
    // to the purge.
    explicit MeetingStorage(std::filesystem::path applicationSupport, Clock clock = {});

    std::filesystem::path baseDirectory() const;
    std::filesystem::path subdirectory(const std::string& name) const;
    std::filesystem::path audioDirectory(const Uuid& meetingId) const;
    // Where the meeting's document lives: "Meetings"/<ID>.json.
    std::filesystem::path meetingFile(const Uuid& meetingId) const;

    // Every document in "Meetings" whose extension is exactly "json" and that decodes, in listing
    // order. A file that cannot be read or decoded is logged and skipped, and stays on disk.
    std::vector<Meeting> loadAll() const;

    // Writes the meeting's document atomically. False (and a log line) when the meeting cannot be
    // encoded (a time that is not finite) or written; the previous document then stays as it was.
    bool save(const Meeting& meeting) const;

    // Removes the meeting's document and its audio folder; errors are ignored.
    void deleteMeeting(const Uuid& meetingId) const;
    void deleteMeeting(const Meeting& meeting) const { deleteMeeting(meeting.id); }

    // Deletes every readable meeting dated strictly before now minus `days` × 86400 seconds and
    // returns how many. A limit below 1 means "keep for ever" and deletes nothing.
    int purgeMeetings(std::int64_t days) const;

private:
    std::filesystem::path createdFolder(std::filesystem::path path) const;

    std::filesystem::path applicationSupport_;
    Clock clock_;
};

} // namespace parlora
