#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "app/model/Meeting.h"
#include "app/model/MeetingStorage.h"
#include "app/shell/MeetingListModel.h"
#include "app/shell/MeetingSearch.h"
#include "app/services/common/UiThread.h"

namespace parlora {

class AppServices;
class LastError;

// One view model's meetings as the meeting files hold them, newest first: loaded from the storage,
// written back on every change (through the root's writer, off the UI thread) and kept in step with
// what the other view models of the root write and delete. A write that fails (a full disk) is shown
// and tried again every few seconds until it succeeds.
// Where the meetings' folder did not answer at the start (AppServices::meetingsListedLater), the
// list is read on a worker and merged in once it arrives, with what happened meanwhile: a new
// meeting, another list's change, a delete. Until then isListed() is false.
// Thread rule: the UI thread.
class MeetingStore : public QObject {
    Q_OBJECT

public:
    // Loads the stored meetings and purges the expired ones (both once the list arrives where it is
    // read later). `services` and `errors` must outlive it.
    MeetingStore(AppServices& services, LastError& errors);
    ~MeetingStore() override;

    // Whether the meetings' folder has been read; false only while a list read later has not arrived.
    bool isListed() const { return !listing_; }

    const std::vector<Meeting>& meetings() const { return meetings_; }
    MeetingListModel* model() const { return model_; }
    // The first meeting with that id; null when there is none.
    const Meeting* find(const Uuid& id) const;

    // Loads the stored meetings again, newest first; the deletes a cut or the quit left unfinished stay
    // out, for purgeExpired() to finish. While a list read later has not arrived, that list counts.
    void load();
    // Deletes the meetings older than "autoDeleteDays" and finishes the deletes the last load found
    // unfinished, in one batch behind every other write (MeetingWriter::purge). Before the list has
    // arrived it is left to the arrival, which purges on the whole list.
    void purgeExpired();
    // Those of `meetings` dated strictly before `now` minus `days` × 86400 seconds; none for a limit
    // below 1 ("keep for ever").
    static std::vector<Uuid> expiredMeetings(const std::vector<Meeting>& meetings, std::int64_t days, Date now);
    // Replaces the list entry with the same id and writes the meeting file. A meeting that is not in
    // the list is written only while its file exists, so a deleted meeting is never brought back.
    void update(const Meeting& meeting);
    void setStatus(const Uuid& meetingID, MeetingStatus status);
    // Puts a new meeting first in the list; save() writes it.
    void insertNewest(const Meeting& meeting);
    // Writes the meeting as it is and says so; a failure is shown and the meeting kept for the retry.
    void save(const Meeting& meeting);
    // Deletes the meeting's file and audio and takes it out of the list. A delete the disk refuses is
    // shown until it is done.
    void remove(const Uuid& meetingID);

    // From holdWrites() until releaseWrites(), changes to the meeting (made here or in another list)
    // reach every list and the journal at once, and its file only at the release, with the latest of
    // them: a stopped
    // recording's meeting must not say it ended before its tracks are on the disk. A meeting deleted
    // meanwhile is not written back.
    void holdWrites(const Uuid& meetingID);
    void releaseWrites(const Uuid& meetingID);

    // Meetings whose last change is not on disk yet; the writer tries it again until it lands.
    const std::set<Uuid>& unsaved() const { return unsaved_; }
    // The title of a meeting whose delete was asked for here, or of one this list held that was deleted
    // elsewhere, while that delete is not done.
    std::optional<std::string> titleBeingDeleted(const Uuid& meetingID) const;

    std::vector<MeetingGroup> group(const std::string& search, const std::optional<std::string>& tag, Date now);

signals:
    void meetingsChanged();
    // The whole list was replaced.
    void listReplaced();
    // One entry was replaced in place.
    void meetingReplaced(const parlora::Uuid& meetingID);
    // The entry left the list (deleted here or by another view model).
    void meetingForgotten(const parlora::Uuid& meetingID);
    // One meeting was written.
    void meetingSaved(const QString& meetingID);
    // The list read off the UI thread has arrived and is merged in (after listReplaced()).
    void listed();

private:
    // What one read of the meetings' folder gave, with what the journal held for it before.
    struct Listing {
        std::map<std::filesystem::path, std::string> notYetOnDisk;
        std::set<std::filesystem::path> heldByAHelper;
        std::vector<Meeting> loaded;
        std::vector<std::filesystem::path> duplicates;
        std::vector<MeetingStorage::UnfinishedDelete> unfinished;
    };
    // Starts the read on a worker; take() merges it in on arrival.
    void listLater();
    // Puts a read's meetings in place. `meanwhile`: the list it arrives at holds what happened while
    // it was read (new meetings, other lists' changes), which wins over the files.
    void take(Listing listing, bool meanwhile);
    // With `onceTheEventLoopRuns`, the list lets the meetings go now and the writer gets them once
    // the event loop runs.
    void purgeExpired(bool onceTheEventLoopRuns);
    Meeting* findMutable(const Uuid& id);
    void replaceAll(std::vector<Meeting> meetings);
    // Replaces the list entry with the same id; false when there is none.
    bool replace(const Meeting& meeting);
    void persist(const Meeting& meeting, bool onlyOverExisting = false);
    void written(const Uuid& meetingID);
    void notWritten(const Uuid& meetingID, const QString& title, std::error_code cause, const QObject* requester);
    void takeWritten(const Meeting& meeting);
    void forget(const Uuid& meetingID);
    // Lets the lists go of a meeting whose delete is handed to the writer, and keeps its title for
    // word of the delete.
    void letGo(const Uuid& meetingID);
    void removedOnDisk(const Uuid& meetingID, std::error_code cause);

    AppServices& services_;
    LastError& errors_;
    std::vector<Meeting> meetings_;
    MeetingListModel* model_;
    MeetingSearch search_;
    std::set<Uuid> unsaved_;
    // Of each unsaved meeting, the title and reason its last refused write was said with.
    struct RefusedWrite {
        std::string title;
        std::error_code cause;
    };
    std::map<Uuid, RefusedWrite> refusedWrites_;
    std::set<Uuid> held_;
    std::set<Uuid> changedWhileHeld_;
    // The deletes asked for here that are not done yet: the meeting's title, the last try's reason
    // and how many tries failed in a row.
    struct Deleting {
        std::string title;
        std::error_code cause;
        int failures = 0;
        // The copies of its file said as left out, which go with it.
        std::vector<std::filesystem::path> copies;
    };
    std::map<Uuid, Deleting> deleting_;
    // The titles of listed meetings another view model or the settings deleted, until that is done.
    std::map<Uuid, std::string> deletedElsewhere_;
    // The files the last load left out for repeating a listed meeting's id, as the banner names them.
    std::vector<std::filesystem::path> duplicates_;
    std::vector<MeetingStorage::UnfinishedDelete> unfinished_;
    // A read on a worker has not arrived yet; the meetings deleted meanwhile (here, elsewhere), which
    // it may still find on the disk.
    bool listing_ = false;
    std::set<Uuid> goneWhileListing_;
    UiThread ui_{this};
};

} // namespace parlora
