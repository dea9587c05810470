#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/model/Meeting.h"
#include "app/model/Uuid.h"
#include "app/services/recording/AudioCaptureService.h"

namespace parlora {

class MeetingListViewModel;
class StreamingTranscriber;

// The one recording of the program, whichever view model runs it. The main window's view model and
// the tray panel's each own a capture service, and a button, the tray, a hot key, the palette, the
// calendar or a detected meeting may ask either of them to start: a start is granted only while no
// other view model holds a recording, from the moment its start begins until its stop, so two
// meetings can never record side by side. Screens read the running recording here (its title and
// time, its capture and live transcript, the capture's trouble) and stop it here, on the view model
// that runs it, which then processes it as its own.
// Thread rule: the UI thread.
class RecordingRegistry : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY recordingChanged)
    Q_PROPERTY(QString meetingID READ meetingIDText NOTIFY recordingChanged)
    Q_PROPERTY(QString title READ titleText NOTIFY recordingChanged)
    // The running recording's seconds so far; 0 when none runs.
    Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)
    // The running recording's capture (its levels); null when none runs.
    Q_PROPERTY(parlora::AudioCaptureService* captureService READ captureService NOTIFY recordingChanged)

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using TimePoint = std::chrono::steady_clock::time_point;

    // How long after a stop's press a start pressed is taken for a press aimed at the stop: no one
    // reacts to a change that fast, so the press was meant for the stop, which another road (or the
    // same key pressed twice) made a moment before. Such a start starts nothing (see ui::RecordToggle
    // and ParloraApp::toggleRecording). It counts from the moment the stop was pressed, as the person
    // counts, however long the program took to carry the stop out (a busy UI thread, a slow folder).
    static constexpr std::chrono::milliseconds startSettle{1000};
    // What the screens say in place of such a start.
    static QString justStoppedMessage() { return QStringLiteral("Aufnahme wurde gerade beendet"); }
    // How late an input event may be handled and still be timed by its own stamp (see madeAt).
    static constexpr std::chrono::milliseconds inputLatenessLimit{10000};

    // `clock`: the screens' time (see now()); empty: the steady clock.
    explicit RecordingRegistry(Clock clock = {}, QObject* parent = nullptr);

    // The time in which the screens measure how long a record button has offered what it offers and
    // how long ago the last recording stopped. It is the monotonic clock (the steady clock is
    // CLOCK_MONOTONIC here), which X11 and Wayland stamp input events with; a test's clock stands in
    // for both.
    TimePoint now() const { return clock_(); }
    // When an input event was made, on the screens' clock, from the stamp its window system gave it
    // (QInputEvent::timestamp(), an X key event's time): milliseconds of the monotonic clock, 32 bits
    // wide. The press counts when it was made, not when a busy UI thread got to it. A stamp that
    // does not read as a moment of the last inputLatenessLimit is of another clock (a test driver's
    // count, Qt's own time since the start where a platform gives none) or too old to trust: the
    // event counts as made now.
    TimePoint madeAt(std::uint64_t inputStamp) const;
    // Whether a start pressed at `pressedAt` comes less than startSettle after the last recording's
    // stop was pressed, by any road (see notePressedStop); also when it was pressed before that stop
    // was carried out. A stop nobody pressed (a full disk, a delete) counts from when it was carried out.
    bool stoppedJustBefore(TimePoint pressedAt) const;
    // When the last recording's stop was pressed (or carried out, for one nobody pressed); none before
    // the first stop.
    std::optional<TimePoint> lastStopPressedAt() const { return stoppedAt_; }
    // A stop of the running recording was pressed at `pressedAt` (its input's moment, see madeAt) on
    // a road that carries it out itself (the hot key on the window's own recording): the stop counts
    // from then. The earliest press of a stop counts; nothing while none records.
    void notePressedStop(TimePoint pressedAt);

    // Reserves the recording for `owner` before its start; false while another view model holds it.
    // Granted again to the owner that holds it.
    [[nodiscard]] bool claim(MeetingListViewModel& owner);
    // The owner's capture has started: its meeting records now.
    void started(MeetingListViewModel& owner, const Uuid& meetingID, const std::string& title,
                 AudioCaptureService& capture);
    // The owner's start failed or its recording stopped; nothing when it holds nothing.
    void release(MeetingListViewModel& owner);
    // The owner's start failed for `message` (its own banner and meeting say so): every start's
    // failure, whatever asked for it, passes here, and the windows of the other view models and the
    // tray learn it through startFailed.
    void reportStartFailure(MeetingListViewModel& owner, const QString& message);
    // The owner's start was refused for the running recording, for `message` (its own banner says
    // so); the others and the tray learn it through startRefused.
    void reportStartRefusal(MeetingListViewModel& owner, const QString& message);

    // A start is reserved or a recording runs.
    bool isBusy() const { return !owner_.isNull(); }
    bool isHeldBy(const MeetingListViewModel& viewModel) const;
    // The view model that holds the recording; null when none does.
    MeetingListViewModel* owner() const;
    bool isRecording() const { return isBusy() && meetingID_.has_value(); }
    const std::optional<Uuid>& meetingID() const { return meetingID_; }
    // The meeting's file says it records while the program neither records it nor starts a recording
    // (whose meeting says it records before its capture runs): a recording cut off by a kill or a power
    // cut, which the next start takes up.
    bool isInterrupted(const Meeting& meeting) const;
    const std::string& title() const { return title_; }
    double elapsed() const;
    // The meeting with the length of the audio its running recording holds so far (not the clock's,
    // which runs ahead of the files), as its stored duration gets it only at the stop: what an
    // export made meanwhile says beside the tracks it bundles. Any other meeting as it is.
    Meeting withLengthSoFar(Meeting meeting) const;
    AudioCaptureService* captureService() const;
    // The live transcript of the running recording; null when none runs or it has none.
    StreamingTranscriber* liveTranscriber() const;
    // The live transcript of the meeting's recording, whichever view model made it: while it runs, and
    // after its stop for as long as it is the latest recording of its capture, when its lines stand in
    // until the meeting's transcript is made. Null otherwise.
    StreamingTranscriber* liveTranscriberOf(const Uuid& meetingID) const;
    // The live transcript of the latest recording, running or stopped; null when none was made or its
    // view model is gone.
    StreamingTranscriber* latestLiveTranscriber() const;

    // Stops the running recording on the view model that runs it, with its processing, on the next
    // turn of the event loop: what every screen showed during this turn stays true until it has
    // acted (a stop pressed in the window and one pressed in the tray in the same moment both read
    // "stop"), and the second stop finds nothing to stop. Nothing when none runs then. The stop was
    // pressed now, or at `pressedAt` (see notePressedStop).
    Q_INVOKABLE void stopRecording();
    void stopRecording(TimePoint pressedAt);
    // A stop button named `offered` pressed on `road` (the floating panel, the window's recording
    // screen, the window's question on closing): the stop, logged with its road and with what it
    // stops (see logPress).
    Q_INVOKABLE void pressStop(const QString& road, const QString& offered);

signals:
    void recordingChanged();
    void elapsedChanged();
    // The running recording's capture reports trouble (a full disk that ends it, the sound server
    // gone) or takes it back (empty), for the windows of the other view models.
    void captureMessageChanged(const QString& message);
    // A start of `owner` (a MeetingListViewModel) failed for `message`.
    void startFailed(QObject* owner, const QString& message);
    // A start of `owner` was refused for `message`: another recording runs.
    void startRefused(QObject* owner, const QString& message);

private:
    QString meetingIDText() const;
    QString titleText() const { return QString::fromStdString(title_); }
    void clear();

    Clock clock_;
    QPointer<MeetingListViewModel> owner_;
    QPointer<AudioCaptureService> capture_;
    // The latest recording's capture and meeting, kept past its stop.
    QPointer<AudioCaptureService> latestCapture_;
    std::optional<Uuid> latestMeetingID_;
    QMetaObject::Connection elapsedConnection_;
    QMetaObject::Connection messageConnection_;
    std::optional<Uuid> meetingID_;
    std::string title_;
    // When the last recording's stop was pressed, or ended where nobody pressed it; none before the first.
    std::optional<TimePoint> stoppedAt_;
    // When the running recording's stop was pressed, until it has stopped.
    std::optional<TimePoint> stopPressedAt_;
};

} // namespace parlora
