#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/model/FileIO.h"
#include "app/model/Meeting.h"

namespace parlora {

// Keeps the meetings on disk below <application support>/Parlora: one JSON document per meeting
// in "Meetings" (<ID>.json) and one audio folder per meeting in "Audio" (<ID>/); a delete under way
// leaves its mark beside the document (<ID>.deleting), or, where "Meetings" takes no mark, its intent
// in a file elsewhere (see keepDeleteIntentsIn). The only writer
// of the meeting files. Folders are created whenever their path is worked out: "Parlora" and
// everything below it with mode 0700, the files with 0600. Opening the storage closes an existing
// "Parlora" folder to other users and removes the temporaries that killed writers left in
// "Meetings" (or, where its folder is to be listed later, at removeStaleMeetingTemporaries()).
// A meeting is written and deleted through the file it was read from, so a meeting that lives in a
// file under another name (restored from a backup) is never doubled by a save nor left behind by a
// delete; a delete takes the copies of the same meeting with it (a sync tool's "<ID> Kopie.json"),
// which would otherwise bring it back at the next start.
// Thread rule: the program loads on the UI thread (or on a worker, where "Meetings" did not answer
// at the start) and writes and deletes on its writer's thread (SerialWriter), one at a time; the
// remembered files are guarded by a mutex, which all of them share.
class MeetingStorage {
public:
    using Clock = std::function<Date()>;

    // A meeting whose delete was marked and has not ended: what loadAll leaves out for the start to
    // finish. `title` is empty where the document is gone or cannot be read.
    struct UnfinishedDelete {
        Uuid id;
        std::string title;
        bool operator==(const UnfinishedDelete&) const = default;
    };

    // Whether opening the storage removes the temporaries in "Meetings" at once, or leaves that to
    // removeStaleMeetingTemporaries() off the UI thread (a folder that does not answer yet).
    enum class Sweep { atOpening, later };

    // `applicationSupport` is the folder that holds "Parlora"; `clock` gives the current time
    // to the purge.
    explicit MeetingStorage(std::filesystem::path applicationSupport, Clock clock = {}, Sweep sweep = Sweep::atOpening);
    // Removes what killed writers left in "Meetings"; the number removed.
    int removeStaleMeetingTemporaries() const;

    std::filesystem::path baseDirectory() const;
    // Where that folder lies, worked out without looking at the disk (for what a screen shows).
    std::filesystem::path baseDirectoryPath() const;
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
    // The same file, worked out without looking at the disk (the window's thread names it so).
    std::filesystem::path meetingFilePath(const Uuid& meetingId) const;
    // The files the last loadAll left out as copies of the meeting, which its delete takes too; worked
    // out without looking at the disk.
    std::vector<std::filesystem::path> copiesOf(const Uuid& meetingId) const;

    // Every document in "Meetings" whose extension is exactly "json" and that decodes, in listing
    // order. A file that cannot be read or decoded is logged and skipped, and stays on disk. Each id
    // is loaded once: of several files with one id (a sync-conflict copy, a backup put back), the
    // one named <ID>.json wins, else the first by name; the others are logged, kept out of the
    // result and left on disk untouched until the meeting is deleted. Their paths are in `duplicates`
    // when given.
    // A meeting whose delete is marked (see DeleteStep) or kept as an intent is left out, with every
    // copy of it, and named in `unfinished` when given, in the order of its id. The copies left out
    // are remembered for the delete of their id.
    std::vector<Meeting> loadAll(std::vector<std::filesystem::path>* duplicates = nullptr,
                                 std::vector<UnfinishedDelete>* unfinished = nullptr) const;

    // Writes the meeting's document atomically. False (and a log line) when the meeting cannot be
    // encoded (a time that is not finite) or written (a full disk); the previous document then stays
    // as it was. `cause` receives the system's reason of a failed write when given (empty for a
    // meeting that cannot be encoded); the log alone names the files involved.
    [[nodiscard]] bool save(const Meeting& meeting, std::error_code* cause = nullptr) const;
    // The same, put in place as `options` say (a writer off the UI thread: see SerialWriter).
    [[nodiscard]] bool save(const Meeting& meeting, std::error_code* cause, const ReplaceOptions& options) const;
    // The same for the meeting's document as encoded already (MeetingJson::encode), written as it is.
    [[nodiscard]] bool saveDocument(const Uuid& meetingId, std::string_view document, std::error_code* cause,
                                    const ReplaceOptions& options) const;

    // Whether a delete syncs what it has done before its next step: asked before each sync, so that the
    // quit can let a delete under way leave out the syncs it has not begun. Empty: always.
    using ShouldSync = std::function<bool()>;

    // The steps of a delete, in their order. First a mark of the delete ("Meetings"/<ID>.deleting)
    // reaches the disk; from then on the meeting is never listed again, and the next start finishes
    // what a power cut or the quit left of it (see loadAll). Then the audio goes, then the document,
    // each on the disk before the next; the mark goes last. So a cut leaves the whole meeting (before
    // the mark reached the disk), or a delete the next start finishes; never a meeting listed without
    // the audio the delete took, nor audio without a meeting. A meeting whose audio is gone for
    // another reason (a file removed by hand) still names its tracks, as missing.
    enum class DeleteStep {
        markWritten,        // the mark is in "Meetings", not yet synced
        marked,             // "Meetings" synced: the delete outlives a cut
        tracksRemoved,      // every file of the audio folder unlinked, the folder not yet synced
        tracksSynced,
        audioFolderRemoved, // the emptied folder removed, "Audio" not yet synced
        audioFolderSynced,
        meetingFileRemoved, // the document unlinked, "Meetings" not yet synced
        meetingFileSynced,
        markRemoved,        // the mark unlinked; unsynced, since one that comes back finds nothing left to do
    };
    // Called on the deleting thread after each step of every delete and purge (a test cuts the power
    // there). Set before any delete runs.
    void onDeleteStep(std::function<void(DeleteStep)> observer) { deleteStep_ = std::move(observer); }
    // Where a delete whose mark "Meetings" refuses (a read-only or immutable folder) keeps its intent:
    // a small file on another folder (the settings'), which loadAll reads as it reads the marks, so
    // that the next start leaves the meeting out and finishes its delete, also once the folder takes
    // writes again. The intent goes when the delete is done. Unset: no intent is kept. Set before any
    // delete runs.
    void keepDeleteIntentsIn(std::filesystem::path file) { intentFile_ = std::move(file); }

    // A delete of one or more meetings, run a step at a time, each step at most one sync, so that a
    // writer can let other work go first between them: the marks, each meeting's audio folder, the
    // "Audio" folder's sync, the documents, the marks' removal. A meeting whose step fails keeps
    // what is left of it, its mark included, and takes no further step.
    // Thread rule: one thread at a time.
    class Deletion {
    public:
        Deletion() = default;
        explicit Deletion(std::vector<Uuid> ids);
        bool finished() const { return next_ >= steps(); }
        const std::vector<Uuid>& ids() const { return ids_; }
        // The meetings whose delete has not reached the disk so far, with why.
        const std::map<Uuid, std::error_code>& failures() const { return failed_; }
        // The step at which the meeting's delete stopped, as a log line says it ("its file stays");
        // empty while it has not failed.
        std::string failedStep(const Uuid& id) const;

    private:
        friend class MeetingStorage;
        std::size_t steps() const { return ids_.size() + 4; }
        void fail(const Uuid& id, const char* step, std::error_code error);

        std::vector<Uuid> ids_;
        std::vector<Uuid> going_; // those still on their way, in order
        std::map<Uuid, std::error_code> failed_;
        std::map<Uuid, std::string> failedSteps_;
        bool synced_ = true; // every removal so far was synced
        std::size_t next_ = 0;
    };
    // Runs the deletion's next step; nothing once it is finished. Safe on a worker thread. A failure is
    // not logged: the caller says it (once, where it tries again).
    void runDeleteStep(Deletion& deletion, const ShouldSync& shouldSync = {}) const;

    // Deletes the meeting as Deletion does, all steps at once, syncing where `shouldSync` says so.
    // Returns why the delete has not reached the disk (empty when it has): a mark that could not be
    // written, a file that could not be removed, a folder that could not be synced; a failure is logged.
    // A file of the audio folder that stays keeps the document and the mark too. Safe on a worker
    // thread; a folder whose syncs take seconds holds it up that long.
    std::error_code deleteMeeting(const Uuid& meetingId, const ShouldSync& shouldSync = {}) const;
    std::error_code deleteMeeting(const Meeting& meeting) const { return deleteMeeting(meeting.id); }

    // Removes the temporaries with the program's mark that writers which ended before their rename (a
    // quit on a slow disk, a kill) left in the meetings' audio folders (a coverage file's); how many.
    // Looks into a folder per meeting: for a worker.
    int removeStaleAudioTemporaries() const;

    // The date before which a meeting is older than `days` × 86400 seconds at `now`; none for a limit
    // below 1 ("keep for ever") or beyond the clock's range.
    static std::optional<Date> expiryCutoff(std::int64_t days, Date now);
    // Deletes, in one Deletion, every readable meeting dated strictly before now minus `days` × 86400
    // seconds (none for a limit below 1, "keep for ever") and every unfinished delete, and returns how
    // many of them are gone. `unsynced` receives why not all of it reached the disk, when given.
    int purgeMeetings(std::int64_t days, std::error_code* unsynced = nullptr, const ShouldSync& shouldSync = {}) const;

private:
    // The file the meeting was last loaded from, where it was loaded.
    std::optional<std::filesystem::path> loadedFrom(const Uuid& meetingId) const;
    std::filesystem::path createdFolder(std::filesystem::path path) const;
    static void logFailure(const Deletion& deletion, const Uuid& id);
    // The audio folder emptied, synced and removed. "Audio" itself is synced by the caller, once for
    // every meeting it deletes.
    std::error_code removeAudioFolder(const Uuid& meetingId, const ShouldSync& shouldSync, bool& synced) const;
    std::filesystem::path deleteMark(const Uuid& meetingId) const;
    // The document (and one under the default name) unlinked, and every copy of the meeting: those
    // loadAll left out, and those of `documents` (what "Meetings" holds now) named after its id, each
    // only while it still holds this meeting. "Meetings" is synced by the caller.
    std::error_code removeMeetingFiles(const Uuid& meetingId, const std::vector<std::filesystem::path>& documents) const;
    // The ids whose delete is kept as an intent; none without an intent file.
    std::vector<Uuid> deleteIntents() const;
    // Adds (`keep`) or takes out the ids in the intent file; writes it only when that changes it,
    // synced when `durable`. Returns why it could not be written.
    std::error_code changeDeleteIntents(const std::vector<Uuid>& ids, bool keep, bool durable) const;
    std::filesystem::path meetingsFolderPath() const;
    void reached(DeleteStep step) const;
    std::filesystem::path defaultMeetingFile(const Uuid& meetingId) const;

    std::filesystem::path applicationSupport_;
    Clock clock_;
    // The file each loaded meeting came from, where that is not its <ID>.json.
    mutable std::mutex sourcesMutex_;
    mutable std::map<Uuid, std::filesystem::path> sources_;
    // The files loadAll left out as copies of a meeting, by its id.
    mutable std::map<Uuid, std::vector<std::filesystem::path>> copies_;
    std::function<void(DeleteStep)> deleteStep_;
    std::filesystem::path intentFile_;
};

} // namespace parlora
