#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "app/shell/RecordingRegistry.h"
#include "app/ui/kit/PressStamp.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace parlora {
class MeetingListViewModel;
}

namespace parlora::ui {

// One record button of the screens (the meeting list's, the home screen's, the tray panel's item):
// what it offers, "stop" while the program's one recording runs (whichever view model runs it) or
// its own view model records, "start" otherwise, and what a press on it does.
//
// A press does what the button offered when it went down. A stop ends the running recording on the
// view model that runs it and never starts one; it counts from its press (RecordingRegistry's
// stopRecording). A start asks the button's view model for one (the consent reminder first when
// due), unless it took the place of a stop on this button while the button was in sight, and the
// press comes less than `startSettle` after that stop was pressed (RecordingRegistry::
// stoppedJustBefore): no one reacts that fast, so the press was aimed at the stop, which another road
// (the tray, the window, the hot key) or the same button had made a moment before. That press starts
// nothing, and the button says for a while that the recording was just stopped. A start pressed
// later, however late the stop was carried out (a busy program, a slow folder), or one the button
// already showed when it came into sight, starts at once. The time is the registry's
// (RecordingRegistry::now()); a press counts when it was made, by its input event's own stamp,
// however long the busy UI thread took to get to it (RecordingRegistry::madeAt). A button that went
// out of sight (its window closed) shows the start it offers as new when it comes back: a press
// there starts at once.
//
// Every press is logged with the button's road and what it did, a press let go outside the button
// or taken away from it (another window grabbed the pointer) included (see logPress).
// Thread rule: the UI thread.
class RecordToggle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* viewModel READ viewModelObject WRITE setViewModelObject NOTIFY viewModelChanged)
    // The item that is pressed. The person sees it while it and its window are shown, not minimized.
    Q_PROPERTY(QQuickItem* surface READ surface WRITE setSurface NOTIFY surfaceChanged)
    Q_PROPERTY(bool offersStop READ offersStop NOTIFY offersStopChanged)
    // What the button says in place of its label after a start it did not take; empty otherwise.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // Where the button is, for the log: "window", "tray panel".
    Q_PROPERTY(QString road READ road WRITE setRoad NOTIFY roadChanged)

public:
    // How long after the press of a stop whose place a start took in sight a press on it is taken.
    static constexpr std::chrono::milliseconds startSettle = RecordingRegistry::startSettle;
    // How long the notice stays, unless the button offers a stop again first.
    static constexpr std::chrono::milliseconds noticeShown{3000};
    static QString justStoppedNotice() { return RecordingRegistry::justStoppedMessage(); }

    explicit RecordToggle(QObject* parent = nullptr);

    void setViewModel(MeetingListViewModel* viewModel);
    QObject* viewModelObject() const;
    void setViewModelObject(QObject* viewModel);
    QQuickItem* surface() const { return surface_; }
    void setSurface(QQuickItem* surface);
    bool offersStop() const { return offersStop_; }
    QString notice() const { return notice_; }
    QString road() const { return road_; }
    void setRoad(const QString& road);

    // The button went down: what it offered when the press was made is what the click does. Called
    // while the press is delivered, whose stamp the button's window handed over (see PressStamp).
    Q_INVOKABLE void press();
    // The click: does what the button offered at its press (what it offers now, without a press).
    // False when it did nothing: a start it did not take (said in `notice`), or no view model.
    Q_INVOKABLE bool click();
    // The press ended: let go over the button (`inside`), which is the click, or away from it, which
    // does nothing. Returns what click() returns; false away from the button.
    Q_INVOKABLE bool release(bool inside);
    // The press was taken away before it was let go (the pointer grabbed elsewhere): nothing is done.
    Q_INVOKABLE void cancel();

signals:
    void viewModelChanged();
    void surfaceChanged();
    void offersStopChanged();
    void noticeChanged();
    void roadChanged();

private:
    enum class Offer { none, stop, start, startTooSoon };

    // What the button offers to a press made at `pressedAt`.
    Offer offerAt(RecordingRegistry::TimePoint pressedAt) const;
    // A stop while the program's one recording runs or the button's own view model records.
    bool stopOffered() const;
    bool inSight() const;
    // Follows the recording: the button's offer, and when a start took a stop's place in sight.
    void follow();
    void setNotice(const QString& notice);
    // The surface is shown in `window` now: its sight is followed there.
    void watchWindow(QQuickWindow* window);
    // The window was shown or hidden: a start that took a stop's place in sight is not new any more
    // once the button has left the person's sight.
    void followSight();
    // What a press offered, as its log line names it.
    static const char* offerName(Offer offer);
    void logPress(Offer offer, const std::string& did) const;

    QPointer<MeetingListViewModel> viewModel_;
    QPointer<QQuickItem> surface_;
    // Times each press by the stamp its surface's window handed over: press() runs during its delivery.
    PressStamp pressStamp_;
    QMetaObject::Connection sightConnection_;
    QString road_;
    QMetaObject::Connection ownConnection_;
    QMetaObject::Connection runningConnection_;
    bool offersStop_ = false;
    // Whether a start took a stop's place while the button was in sight; false while it offers a
    // stop, or when the person saw only the start.
    bool startTookStopsPlaceInSight_ = false;
    // What the button offered at the press that the next click completes, and when it was pressed.
    std::optional<Offer> pressed_;
    RecordingRegistry::TimePoint pressedAt_{};
    QString notice_;
    QTimer noticeTimer_;
};

} // namespace parlora::ui
