#include "app/shell/meetings/MeetingStore.h"

#include <algorithm>
#include <filesystem>

#include "app/model/MeetingStorage.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingChanges.h"
#include "app/shell/meetings/LastError.h"
#include "platform/defaults/UserDefaults.h"

namespace parlora {

namespace {

constexpr const char* autoDeleteDaysKey = "autoDeleteDays";

// How often a meeting that could not be written is tried again: soon enough that it is on disk
// moments after space was freed, rarely enough to cost nothing while the disk stays full.
constexpr auto saveRetryInterval = std::chrono::seconds(3);

} // namespace

MeetingStore::MeetingStore(AppServices& services, LastError& errors)
    : services_(services), errors_(errors), model_(new MeetingListModel(meetings_, this)) {
    saveRetry_.setInterval(saveRetryInterval);
    connect(&saveRetry_, &QTimer::timeout, this, &MeetingStore::retryUnsaved);
    // The file holds what another view model wrote: this list shows it and any edit here starts from it.
    MeetingChanges& changes = services.meetingChanges();
    connect(&changes, &MeetingChanges::written, this, [this](const Meeting& meeting, const QObject* writer) {
        if (writer != this) takeWritten(meeting);
    });
    connect(&changes, &MeetingChanges::deleted, this, [this](const Uuid& meetingID, const QObject* writer) {
        if (writer != this) forget(meetingID);
    });
    load();
    purgeExpired();
}

const Meeting* MeetingStore::find(const Uuid& id) const {
    const auto it = std::find_if(meetings_.begin(), meetings_.end(), [&](const Meeting& m) { return m.id == id; });
    return it == meetings_.end() ? nullptr : &*it;
}

Meeting* MeetingStore::findMutable(const Uuid& id) { return const_cast<Meeting*>(std::as_const(*this).find(id)); }

void MeetingStore::load() {
    std::vector<std::filesystem::path> duplicates;
    std::vector<Meeting> loaded = services_.storage().loadAll(&duplicates);
    std::stable_sort(loaded.begin(), loaded.end(), [](const Meeting& a, const Meeting& b) { return a.date > b.date; });
    replaceAll(std::move(loaded));
    errors_.reportDuplicateFiles(duplicates);
}

void MeetingStore::replaceAll(std::vector<Meeting> meetings) {
    search_.clear();
    model_->resetRows([&] { meetings_ = std::move(meetings); });
    emit meetingsChanged();
    emit listReplaced();
}

void MeetingStore::purgeExpired() {
    const std::int64_t days = services_.defaults().integer(autoDeleteDaysKey).value_or(0);
    if (days < 1) return;
    services_.storage().purgeMeetings(days);
    // What the purge removed must leave the list too, or an edit would write it back.
    load();
}

void MeetingStore::update(const Meeting& meeting) {
    if (!replace(meeting)) {
        std::error_code error;
        // Not in this list: write it only over its existing file, never bring a deleted meeting back.
        if (!std::filesystem::exists(services_.storage().meetingFile(meeting.id), error)) return;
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
        // Every list shows the change at once; the holder writes it at the release.
        if (held_.contains(meeting.id)) changedWhileHeld_.insert(meeting.id);
        changes.announceWritten(meeting, this);
        return;
    }
    if (persist(meeting)) emit meetingSaved(QString::fromStdString(meeting.id.uuidString()));
}

bool MeetingStore::persist(const Meeting& meeting) {
    std::error_code cause;
    if (services_.storage().save(meeting, &cause)) {
        unsaved_.erase(meeting.id);
        if (unsaved_.empty()) errors_.clearSaveFailure();
        services_.meetingChanges().announceWritten(meeting, this);
        return true;
    }
    unsaved_.insert(meeting.id);
    if (!saveRetry_.isActive()) saveRetry_.start();
    errors_.showSaveFailure(meeting.title, cause);
    return false;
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

void MeetingStore::retryUnsaved() {
    const std::set<Uuid> pending = unsaved_;
    for (const Uuid& id : pending) {
        if (services_.meetingChanges().isHeld(id)) continue; // written at its release
        const Meeting* meeting = find(id);
        if (!meeting) {
            // Deleted meanwhile: nothing left to write.
            unsaved_.erase(id);
            continue;
        }
        if (persist(*meeting)) emit meetingSaved(QString::fromStdString(id.uuidString()));
        else break; // the disk is still full; the next round tries again
    }
    if (unsaved_.empty()) saveRetry_.stop();
}

void MeetingStore::remove(const Uuid& meetingID) {
    // Every list lets the meeting go first: a view model that records it stops its capture then, so
    // the files are closed before its folder goes, and nothing is written back in between.
    forget(meetingID);
    services_.meetingChanges().announceDeleted(meetingID, this);
    services_.storage().deleteMeeting(meetingID);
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
    search_.forget(meetingID);
    changedWhileHeld_.erase(meetingID);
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
