#include "app/shell/meetings/MeetingStore.h"

#include "app/model/MeetingJson.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "app/model/MeetingStorage.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingChanges.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/meetings/LastError.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

constexpr const char* autoDeleteDaysKey = "autoDeleteDays";

} // namespace

MeetingStore::MeetingStore(AppServices& services, LastError& errors)
    : services_(services), errors_(errors), model_(new MeetingListModel(meetings_, this)) {
    // The file holds what another view model wrote: this list shows it and any edit here starts from it.
    MeetingChanges& changes = services.meetingChanges();
    connect(&changes, &MeetingChanges::written, this, [this](const Meeting& meeting, const QObject* writer) {
        if (writer != this) takeWritten(meeting);
    });
    connect(&changes, &MeetingChanges::deleted, this, [this](const Uuid& meetingID, const QObject* writer) {
        if (writer == this) return;
        // Deleted where no list is (the settings' clean-up): named by its title here if the disk refuses it.
        if (const Meeting* meeting = find(meetingID)) deletedElsewhere_[meetingID] = meeting->title;
        forget(meetingID);
    });
    MeetingWriter& writer = services.meetingWriter();
    connect(&writer, &MeetingWriter::saved, this, &MeetingStore::written);
    connect(&writer, &MeetingWriter::saveFailed, this, &MeetingStore::notWritten);
    connect(&writer, &MeetingWriter::removed, this, &MeetingStore::removedOnDisk);
    // A folder that kept silent at the start (a sync of it hangs) would hold the window's thread in
    // its listing for as long as the sync takes: the list is read on a worker and comes when it answers.
    if (services.meetingsListedLater()) {
        listLater();
        return;
    }
    load();
    // Each list the start builds (the main window's, the tray panel's) lists the meetings' folder,
    // and a sync of the purge under way would hold that listing for as long as the disk takes it
    // (seconds on a slow share), with nothing on the screen: the purge's writes begin once the start's
    // event loop runs, the window made.
    purgeExpired(true);
}

MeetingStore::~MeetingStore() { ui_.invalidate(); }

const Meeting* MeetingStore::find(const Uuid& id) const {
    const auto it = std::find_if(meetings_.begin(), meetings_.end(), [&](const Meeting& m) { return m.id == id; });
    return it == meetings_.end() ? nullptr : &*it;
}

Meeting* MeetingStore::findMutable(const Uuid& id) { return const_cast<Meeting*>(std::as_const(*this).find(id)); }

void MeetingStore::load() {
    // The list on its way is read after everything asked of the disk so far.
    if (listing_) return;
    Listing listing;
    // Asked before the files are read: one the writer lands meanwhile is read with its new content.
    listing.notYetOnDisk = services_.allNotYetOnDisk(&listing.heldByAHelper);
    listing.loaded = services_.storage().loadAll(&listing.duplicates, &listing.unfinished);
    take(std::move(listing), false);
}

void MeetingStore::listLater() {
    listing_ = true;
    Listing listing;
    // Asked here, before the worker reads the files, as load() asks.
    listing.notYetOnDisk = services_.allNotYetOnDisk(&listing.heldByAHelper);
    MeetingStorage* storage = &services_.storage();
    const std::filesystem::path folder = storage->baseDirectoryPath() / "Meetings";
    platform::Log::parlora("Meetings: " + folder.string() + " is read off the window's thread, since it did not answer at the start");
    ui_.run<Listing>(
        services_.workers(),
        [storage, listing = std::move(listing)]() mutable {
            storage->removeStaleMeetingTemporaries();
            listing.loaded = storage->loadAll(&listing.duplicates, &listing.unfinished);
            return std::move(listing);
        },
        [this, folder](Outcome<Listing> outcome) {
            listing_ = false;
            if (!outcome.succeeded())
                platform::Log::parlora("Meetings: " + folder.string() + " could not be read: " + outcome.errorDescription(),
                                       platform::LogLevel::error);
            take(outcome.succeeded() ? std::move(*outcome.value) : Listing{}, true);
            platform::Log::parlora("Meetings: " + folder.string() + " answers: " + std::to_string(meetings_.size())
                                   + " meetings listed");
            purgeExpired(false);
            emit listed();
        });
}

void MeetingStore::take(Listing listing, bool meanwhile) {
    std::vector<Meeting> loaded = std::move(listing.loaded);
    unfinished_ = std::move(listing.unfinished);
    // What the last run left for a disk that has not taken it yet is the meeting's latest state; it
    // is written again through this list, so that a disk that still refuses it is said as any refused
    // save is; one a helper of the last run holds is that helper's to put in place.
    std::vector<Uuid> leftByTheLastRun;
    for (Meeting& meeting : loaded) {
        const std::filesystem::path file = services_.storage().meetingFile(meeting.id);
        const auto later = listing.notYetOnDisk.find(file);
        const auto decoded = later != listing.notYetOnDisk.end() ? MeetingJson::tryDecode(later->second) : std::nullopt;
        if (!decoded || decoded->id != meeting.id) continue;
        meeting = *decoded;
        if (!listing.heldByAHelper.contains(file)) leftByTheLastRun.push_back(meeting.id);
    }
    // The files lag behind the lists by what the writer still has: a meeting on its way out stays out,
    // and one with a change on its way keeps that change. A list that arrives late lags behind this
    // one too: what was deleted meanwhile stays out, and what came or changed meanwhile (a recording,
    // another list's edit) stays as it is here.
    const MeetingWriter& writer = services_.meetingWriter();
    std::erase_if(loaded, [&](const Meeting& m) { return writer.isBeingRemoved(m.id) || goneWhileListing_.contains(m.id); });
    for (Meeting& meeting : loaded)
        if (const Meeting* listed = meanwhile || writer.isPending(meeting.id) ? find(meeting.id) : nullptr) meeting = *listed;
    if (meanwhile)
        for (const Meeting& here : meetings_)
            if (std::none_of(loaded.begin(), loaded.end(), [&](const Meeting& m) { return m.id == here.id; })) loaded.push_back(here);
    goneWhileListing_.clear();
    std::stable_sort(loaded.begin(), loaded.end(), [](const Meeting& a, const Meeting& b) { return a.date > b.date; });
    replaceAll(std::move(loaded));
    duplicates_ = std::move(listing.duplicates);
    errors_.reportDuplicateFiles(duplicates_);
    for (const Uuid& id : leftByTheLastRun)
        if (const Meeting* meeting = find(id)) save(*meeting);
}

void MeetingStore::replaceAll(std::vector<Meeting> meetings) {
    search_.clear();
    model_->resetRows([&] { meetings_ = std::move(meetings); });
    emit meetingsChanged();
    emit listReplaced();
}

void MeetingStore::purgeExpired() { purgeExpired(false); }

void MeetingStore::purgeExpired(bool onceTheEventLoopRuns) {
    // Only the whole list says what has expired; its arrival purges.
    if (listing_) return;
    const std::int64_t days = services_.defaults().integer(autoDeleteDaysKey).value_or(0);
    std::vector<Uuid> ids;
    for (const MeetingStorage::UnfinishedDelete& left : std::exchange(unfinished_, {})) {
        deleting_.try_emplace(left.id, Deleting{left.title, {}, 0, {}});
        ids.push_back(left.id);
    }
    for (const Uuid& id : expiredMeetings(meetings_, days, services_.now())) {
        letGo(id);
        ids.push_back(id);
    }
    if (ids.empty()) return;
    if (onceTheEventLoopRuns)
        QMetaObject::invokeMethod(this, [this, ids] { services_.meetingWriter().purge(ids); }, Qt::QueuedConnection);
    else
        services_.meetingWriter().purge(ids);
}

std::vector<Uuid> MeetingStore::expiredMeetings(const std::vector<Meeting>& meetings, std::int64_t days, Date now) {
    const std::optional<Date> cutoff = MeetingStorage::expiryCutoff(days, now);
    if (!cutoff) return {};
    std::vector<Uuid> expired;
    for (const Meeting& meeting : meetings)
        if (meeting.date < *cutoff) expired.push_back(meeting.id);
    return expired;
}

void MeetingStore::update(const Meeting& meeting) {
    if (!replace(meeting)) {
        // Not in this list: written only over its existing file, never bringing a deleted meeting back.
        persist(meeting, true);
        return;
    }
    save(meeting);
}

bool MeetingStore::replace(const Meeting& meeting) {
    search_.forget(meeting.id);
    Meeting* known = findMutable(meeting.id);
    if (!known) return false;
    *known = meeting;
    model_->rowChanged(int(known - meetings_.data()));
    emit meetingsChanged();
    emit meetingReplaced(meeting.id);
    return true;
}

void MeetingStore::setStatus(const Uuid& meetingID, MeetingStatus status) {
    const Meeting* found = find(meetingID);
    if (!found) return;
    Meeting changed = *found;
    changed.status = status;
    update(changed);
}

void MeetingStore::insertNewest(const Meeting& meeting) {
    model_->insertRow(0, [&] { meetings_.insert(meetings_.begin(), meeting); });
    emit meetingsChanged();
}

void MeetingStore::save(const Meeting& meeting) {
    MeetingChanges& changes = services_.meetingChanges();
    if (changes.isHeld(meeting.id)) {
        // Every list shows the change at once, and the journal keeps it at once: the hold may delay
        // the disk, never the journal, so a kill before the release loses nothing. The holder writes
        // it to the disk at the release.
        if (held_.contains(meeting.id)) changedWhileHeld_.insert(meeting.id);
        changes.announceWritten(meeting, this);
        services_.meetingWriter().journal(meeting);
        return;
    }
    persist(meeting);
}

void MeetingStore::persist(const Meeting& meeting, bool onlyOverExisting) {
    // Every list shows the change at once; the file follows from the writer's thread.
    if (!onlyOverExisting) services_.meetingChanges().announceWritten(meeting, this);
    services_.meetingWriter().save(meeting, this, onlyOverExisting);
}

void MeetingStore::written(const Uuid& meetingID) {
    unsaved_.erase(meetingID);
    refusedWrites_.erase(meetingID);
    if (unsaved_.empty()) errors_.clearSaveFailure();
    if (find(meetingID)) emit meetingSaved(QString::fromStdString(meetingID.uuidString()));
}

void MeetingStore::notWritten(const Uuid& meetingID, const QString& title, std::error_code cause, const QObject* requester) {
    if (requester != this || !find(meetingID)) return;
    // The writer tries it again until it lands, and says so then (written()).
    unsaved_.insert(meetingID);
    refusedWrites_[meetingID] = {title.toStdString(), cause};
    errors_.showSaveFailure(title.toStdString(), cause);
}

void MeetingStore::holdWrites(const Uuid& meetingID) {
    held_.insert(meetingID);
    services_.meetingChanges().hold(meetingID);
}

void MeetingStore::releaseWrites(const Uuid& meetingID) {
    if (!held_.erase(meetingID)) return;
    services_.meetingChanges().release(meetingID);
    // A write that failed before the hold is due as well.
    const bool changed = changedWhileHeld_.erase(meetingID) > 0;
    if (!changed && !unsaved_.contains(meetingID)) return;
    // Deleted meanwhile: nothing to write, and its file must not come back.
    if (const Meeting* meeting = find(meetingID)) save(*meeting);
}

std::optional<std::string> MeetingStore::titleBeingDeleted(const Uuid& meetingID) const {
    const auto known = deleting_.find(meetingID);
    if (known != deleting_.end()) {
        if (known->second.title.empty()) return std::nullopt;
        return known->second.title;
    }
    const auto elsewhere = deletedElsewhere_.find(meetingID);
    if (elsewhere == deletedElsewhere_.end() || elsewhere->second.empty()) return std::nullopt;
    return elsewhere->second;
}

void MeetingStore::remove(const Uuid& meetingID) {
    letGo(meetingID);
    services_.meetingWriter().remove(meetingID);
}

void MeetingStore::letGo(const Uuid& meetingID) {
    const Meeting* meeting = find(meetingID);
    Deleting& deleting = meeting ? deleting_.insert_or_assign(meetingID, Deleting{meeting->title, {}, 0, {}}).first->second
                                 : deleting_.try_emplace(meetingID).first->second;
    deleting.copies = services_.storage().copiesOf(meetingID);
    // Every list lets the meeting go first: a view model that records it stops its capture then, so
    // the files are closed before its folder goes, and nothing is written back in between.
    forget(meetingID);
    unsaved_.erase(meetingID);
    services_.meetingChanges().announceDeleted(meetingID, this);
}

void MeetingStore::removedOnDisk(const Uuid& meetingID, std::error_code cause) {
    if (!cause) deletedElsewhere_.erase(meetingID);
    const auto known = deleting_.find(meetingID);
    if (known == deleting_.end()) return;
    if (!cause) {
        // Its copies are gone with it: the banner no longer names them.
        if (std::erase_if(duplicates_, [&](const std::filesystem::path& file) {
                return std::find(known->second.copies.begin(), known->second.copies.end(), file) != known->second.copies.end();
            }) > 0)
            errors_.reportDuplicateFiles(duplicates_);
        deleting_.erase(known);
    } else {
        known->second.cause = cause;
        ++known->second.failures;
    }
    // A folder that is not empty yet is mostly a recording whose files are still being closed: the
    // retry takes it a moment later, and only a second refusal in a row is said.
    std::vector<std::string> titles;
    std::error_code shown;
    for (const auto& [id, deleting] : deleting_) {
        if (deleting.failures == 0 || (deleting.cause == std::errc::directory_not_empty && deleting.failures < 2)) continue;
        // The meeting just tried comes first, with its reason.
        if (id == meetingID) {
            titles.insert(titles.begin(), deleting.title);
            shown = deleting.cause;
        } else {
            titles.push_back(deleting.title);
            if (!shown) shown = deleting.cause;
        }
    }
    if (titles.empty()) errors_.clearDeleteFailure();
    else errors_.showDeleteFailure(titles, shown);
}

void MeetingStore::takeWritten(const Meeting& meeting) {
    // Another list's change of a meeting held here: written here at the release.
    if (held_.contains(meeting.id)) changedWhileHeld_.insert(meeting.id);
    if (replace(meeting)) return;
    // Newest first, as loaded; a new recording goes before one of the same second, as its own list has it.
    const auto at = std::find_if(meetings_.begin(), meetings_.end(), [&](const Meeting& m) { return m.date <= meeting.date; });
    const int row = int(at - meetings_.begin());
    model_->insertRow(row, [&] { meetings_.insert(meetings_.begin() + row, meeting); });
    emit meetingsChanged();
}

void MeetingStore::forget(const Uuid& meetingID) {
    // The list on its way may still find it on the disk.
    if (listing_) goneWhileListing_.insert(meetingID);
    search_.forget(meetingID);
    changedWhileHeld_.erase(meetingID);
    // Deleted (here, in another list or by the settings' clean-up): the writer drops its refused
    // write with its files (SerialWriter::endGroup), and the banner no longer says it waits.
    if (unsaved_.erase(meetingID) > 0) {
        const auto refused = refusedWrites_.extract(meetingID);
        if (unsaved_.empty()) {
            errors_.clearSaveFailure();
        } else if (!refused.empty()) {
            std::optional<std::pair<std::string, std::error_code>> next;
            for (const Uuid& other : unsaved_)
                if (const auto known = refusedWrites_.find(other); known != refusedWrites_.end()) {
                    next.emplace(known->second.title, known->second.cause);
                    break;
                }
            errors_.withdrawSaveFailure(refused.mapped().title, refused.mapped().cause, next);
        }
    }
    for (std::size_t i = meetings_.size(); i-- > 0;) {
        if (meetings_[i].id != meetingID) continue;
        model_->removeRow(int(i), [&] { meetings_.erase(meetings_.begin() + std::ptrdiff_t(i)); });
    }
    emit meetingsChanged();
    emit meetingForgotten(meetingID);
}

std::vector<MeetingGroup> MeetingStore::group(const std::string& search, const std::optional<std::string>& tag, Date now) {
    return search_.group(meetings_, search, tag, now);
}

} // namespace parlora
