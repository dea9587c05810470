/*
 * Tracks which view model holds the program's recording and times its stop against later starts.
 * claim() reserves the owner, started() adds the meeting and relays its capture's signals, and
 * release() takes all of that back. The owner and the captures sit in QPointers, so a destroyed
 * one reads as none. A stop's press is noted at once but carried out on a later turn of the event
 * loop; release() then turns the noted press into stoppedAt_, which stoppedJustBefore() compares
 * with a start.
 */
#include "app/shell/RecordingRegistry.h"

#include <algorithm>
#include <utility>

#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/LiveCapture.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/PressLog.h"

namespace parlora {

RecordingRegistry::RecordingRegistry(Clock clock, QObject* parent)
    : QObject(parent), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool RecordingRegistry::isInterrupted(const Meeting& meeting) const {
    if (meeting.status != MeetingStatus::recording) return false;
    // While a start is only claimed, no meeting's id is held yet, so none counts as interrupted;
    // once one records, any other meeting marked as recording does.
    return !isBusy() || (isRecording() && meetingID_ != meeting.id);
}

bool RecordingRegistry::claim(MeetingListViewModel& owner) {
    if (owner_ && owner_ != &owner) return false;
    owner_ = &owner;
    return true;
}

void RecordingRegistry::started(MeetingListViewModel& owner, const Uuid& meetingID, const std::string& title,
                                AudioCaptureService& capture) {
    // With no owner set this goes on and takes the recording, so an earlier claim() is not
    // required here.
    if (owner_ && owner_ != &owner) return;
    owner_ = &owner;
    meetingID_ = meetingID;
    title_ = title;
    // Two started() calls may come with no release() between them; connections left from the first
    // would relay a capture's signals twice.
    QObject::disconnect(elapsedConnection_);
    QObject::disconnect(messageConnection_);
    capture_ = &capture;
    latestCapture_ = &capture;
    stopPressedAt_.reset();
    latestMeetingID_ = meetingID;
    elapsedConnection_ = connect(&capture, &AudioCaptureService::elapsedChanged, this, &RecordingRegistry::elapsedChanged);
    messageConnection_ = connect(&capture, &AudioCaptureService::errorMessageChanged, this,
                                 [this, &capture] { emit captureMessageChanged(capture.errorMessage()); });
    emit recordingChanged();
    emit elapsedChanged();
}

RecordingRegistry::TimePoint RecordingRegistry::madeAt(std::uint64_t inputStamp) const {
    const TimePoint current = now();
    const auto currentMs = std::chrono::duration_cast<std::chrono::milliseconds>(current.time_since_epoch()).count();
    // The stamps wrap every 49.7 days; a stamp after now wraps to a lateness far past the limit.
    const std::uint32_t lateMs = std::uint32_t(std::uint64_t(currentMs)) - std::uint32_t(inputStamp);
    // With now at 5000 ms, a stamp of 4700 is 300 ms late and gives 4700; a stamp of 5001 wraps to
    // 4294967295, past the limit, and gives now.
    if (lateMs > std::uint64_t(inputLatenessLimit.count())) return current;
    return current - std::chrono::milliseconds(lateMs);
}

bool RecordingRegistry::stoppedJustBefore(TimePoint pressedAt) const {
    // For a stop pressed at 5000 ms, a start at 5999 is too soon and one at 6000 is not; one at
    // 4900 gives a negative difference and is too soon as well.
    return stoppedAt_ && pressedAt - *stoppedAt_ < startSettle;
}

void RecordingRegistry::notePressedStop(TimePoint pressedAt) {
    if (!isRecording()) return;
    if (!stopPressedAt_ || pressedAt < *stopPressedAt_) stopPressedAt_ = pressedAt;
}

void RecordingRegistry::release(MeetingListViewModel& owner) {
    if (owner_ != &owner) return;
    const bool wasRecording = meetingID_.has_value();
    const std::optional<TimePoint> pressed = std::exchange(stopPressedAt_, std::nullopt);
    clear();
    // A claim given back before started() has no meeting: it leaves stoppedAt_ as it was and emits
    // nothing.
    if (wasRecording) {
        // From the stop's press, as the person counts; a press stamped later than now (another
        // clock's) counts as now.
        const TimePoint ended = now();
        stoppedAt_ = pressed ? std::min(*pressed, ended) : ended;
        emit recordingChanged();
        emit elapsedChanged();
    }
}

void RecordingRegistry::reportStartFailure(MeetingListViewModel& owner, const QString& message) {
    emit startFailed(&owner, message);
}

void RecordingRegistry::reportStartRefusal(MeetingListViewModel& owner, const QString& message) {
    emit startRefused(&owner, message);
}

// Leaves latestCapture_, latestMeetingID_ and stoppedAt_ alone, because they are read after the
// stop.
void RecordingRegistry::clear() {
    QObject::disconnect(elapsedConnection_);
    QObject::disconnect(messageConnection_);
    owner_.clear();
    capture_.clear();
    meetingID_.reset();
    title_.clear();
}

bool RecordingRegistry::isHeldBy(const MeetingListViewModel& viewModel) const { return owner_ == &viewModel; }

MeetingListViewModel* RecordingRegistry::owner() const { return owner_.data(); }

// The capture can be destroyed while the owner still holds the recording, hence the second check.
double RecordingRegistry::elapsed() const { return isRecording() && capture_ ? capture_->elapsed() : 0; }

Meeting RecordingRegistry::withLengthSoFar(Meeting meeting) const {
    if (isRecording() && capture_ && meetingID_ == meeting.id) meeting.duration = capture_->recordedSoFar();
    return meeting;
}

AudioCaptureService* RecordingRegistry::captureService() const { return isRecording() ? capture_.data() : nullptr; }

StreamingTranscriber* RecordingRegistry::liveTranscriber() const {
    AudioCaptureService* capture = captureService();
    return capture ? LiveCapture::transcriber(*capture) : nullptr;
}

StreamingTranscriber* RecordingRegistry::latestLiveTranscriber() const {
    return latestCapture_ ? LiveCapture::transcriber(*latestCapture_) : nullptr;
}

StreamingTranscriber* RecordingRegistry::liveTranscriberOf(const Uuid& meetingID) const {
    // The capture may have gone on to another meeting of its view model; its lines are that one's then.
    if (!latestCapture_ || latestMeetingID_ != meetingID || latestCapture_->meetingID() != meetingID) return nullptr;
    return latestLiveTranscriber();
}

void RecordingRegistry::stopRecording() { stopRecording(now()); }

void RecordingRegistry::pressStop(const QString& road, const QString& offered) {
    // The stop itself is queued, so a second press in the same turn is also logged as stopping the
    // recording.
    logPress(road.toStdString(), offered.toStdString(), isRecording() ? "stops the recording " + quotedTitle(title_) : "nothing, no recording runs");
    stopRecording(now());
}

void RecordingRegistry::stopRecording(TimePoint pressedAt) {
    notePressedStop(pressedAt);
    // The owner is looked up when the queued call runs, not now, so a recording released meanwhile
    // is not stopped twice. With this object as context, Qt drops the call if the registry is
    // destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (MeetingListViewModel* running = owner(); running && running->isRecording()) running->stopRecording();
        },
        Qt::QueuedConnection);
}

QString RecordingRegistry::meetingIDText() const {
    return meetingID_ ? QString::fromStdString(meetingID_->uuidString()) : QString();
}

} // namespace parlora
