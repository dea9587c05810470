/*
 * Keeps one meeting list view model in step with others that use the same services. A start is
 * refused while another holds the recording, and writes and deletes announced through
 * MeetingChanges are applied here unless this view model is their writer. Both handlers drop the
 * cached search entry first, then bring meetings_ and model_ up to date, and emit their signals
 * last, so listeners find the new state.
 */
#include <algorithm>

#include "app/shell/AppServices.h"
#include "app/shell/MeetingChanges.h"
#include "app/shell/MeetingListModel.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/RecordingRegistry.h"
#include "app/shell/ShownText.h"
#include "platform/log/Log.h"

namespace parlora {

RecordingRegistry* MeetingListViewModel::recordings() const { return &services_.recordings(); }

bool MeetingListViewModel::refusedForOtherRecording() {
    const RecordingRegistry& recordings = services_.recordings();
    if (!recordings.isBusy() || recordings.isHeldBy(*this)) return false;
    platform::Log::parlora("Start refused: another recording runs", platform::LogLevel::notice);
    // Cut to 80 UTF-16 units so a long title cannot swamp the message; an empty one selects the
    // wording without quotation marks.
    const std::string title = ShownText::line(recordings.title()).left(80).toStdString();
    setLastError(title.empty() ? std::string("Es läuft bereits eine Aufnahme. Beende sie, bevor du eine neue startest.")
                               : "Es läuft bereits eine Aufnahme („" + title
                                     + "“). Beende sie, bevor du eine neue startest.");
    return true;
}

void MeetingListViewModel::followOtherViewModels() {
    MeetingChanges& changes = services_.meetingChanges();
    // With this as the context object, Qt ends the connection when the view model is destroyed.
    // The writer is only compared by address, never followed.
    connect(&changes, &MeetingChanges::written, this, [this](const Meeting& meeting, const QObject* writer) {
        if (writer != this) takeWritten(meeting);
    });
    connect(&changes, &MeetingChanges::deleted, this, [this](const Uuid& meetingID, const QObject* writer) {
        if (writer != this) forgetMeeting(meetingID);
    });
    // A consent reminder still open here would only lead to a refused start once confirmed.
    RecordingRegistry& recordings = services_.recordings();
    connect(&recordings, &RecordingRegistry::recordingChanged, this, [this, &recordings] {
        if (recordings.isRecording() && !recordings.isHeldBy(*this)) setPendingDisclosure(false);
    });
}

// The file holds what the other view model wrote: this list shows it and any edit here starts from it.
void MeetingListViewModel::takeWritten(const Meeting& meeting) {
    // Search entries are found by id alone, so an old one would go on answering for the previous
    // text.
    search_.forget(meeting.id);
    if (Meeting* known = findMutable(meeting.id)) {
        *known = meeting;
        model_->rowChanged(int(known - meetings_.data()));
        emit meetingsChanged();
        if (selectedMeetingID_ == meeting.id) emit selectedMeetingChanged();
        return;
    }
    // Newest first, as loaded; a new recording goes before one of the same second, as its own list has it.
    const auto at = std::find_if(meetings_.begin(), meetings_.end(), [&](const Meeting& m) { return m.date <= meeting.date; });
    // Taken as an index because inserting invalidates the iterator. With dates 12:00, 10:00 and
    // 08:00, a new 10:00 gets row 1; one older than all gets row 3, the end.
    const int row = int(at - meetings_.begin());
    model_->insertRow(row, [&] { meetings_.insert(meetings_.begin() + row, meeting); });
    emit meetingsChanged();
}

void MeetingListViewModel::forgetMeeting(const Uuid& meetingID) {
    search_.forget(meetingID);
    // Going backwards, an erase only shifts elements already checked, so several with this id
    // would all go. Testing before the decrement keeps the unsigned index from wrapping on an
    // empty list.
    for (std::size_t i = meetings_.size(); i-- > 0;) {
        if (meetings_[i].id != meetingID) continue;
        model_->removeRow(int(i), [&] { meetings_.erase(meetings_.begin() + std::ptrdiff_t(i)); });
    }
    emit meetingsChanged();
    if (selectedMeetingID_ == meetingID) setSelectedMeetingID(std::nullopt);
    // A take of this meeting that is not ready yet stays in place.
    if (liveTake_ && liveTake_->meetingID == meetingID && liveTake_->ready) liveTake_.reset();
}

} // namespace parlora
