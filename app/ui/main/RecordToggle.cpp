/*
 * Ties one record button to its view model and to the registry of the program's recording.
 * follow() keeps the current offer up to date as either one signals; press() fixes the offer and
 * time of a press, and click(), release() or cancel() uses that press up and logs the outcome. A
 * start that replaced a stop in sight is remembered, so that offerAt() can turn down a press that
 * was meant for the stop. That memory ends when a stop is offered again, the button leaves sight
 * or another view model is set.
 */
#include "app/ui/main/RecordToggle.h"

#include <QQuickWindow>

#include "app/shell/MeetingListViewModel.h"
#include "app/shell/PressLog.h"
#include "app/shell/RecordingRegistry.h"

namespace parlora::ui {

RecordToggle::RecordToggle(QObject* parent) : QObject(parent)
{
    noticeTimer_.setSingleShot(true);
    noticeTimer_.setInterval(noticeShown);
    connect(&noticeTimer_, &QTimer::timeout, this, [this] { setNotice({}); });
    connect(&pressStamp_, &PressStamp::windowChanged, this, &RecordToggle::watchWindow);
}

void RecordToggle::setViewModel(MeetingListViewModel* viewModel)
{
    if (viewModel == viewModel_)
        return;
    disconnect(ownConnection_);
    disconnect(runningConnection_);
    viewModel_ = viewModel;
    // The memory and a press still held down refer to the former view model and must not act on
    // the new one.
    startTookStopsPlaceInSight_ = false;
    pressed_.reset();
    if (viewModel_) {
        ownConnection_ = connect(viewModel_, &MeetingListViewModel::isRecordingChanged, this, &RecordToggle::follow);
        // Either signal may come first for the same recording; follow() returns early when the
        // offer stays as it was.
        runningConnection_ =
            connect(viewModel_->recordings(), &RecordingRegistry::recordingChanged, this, &RecordToggle::follow);
    }
    // What the button offers when it is set up was never another offer's replacement.
    const bool stop = stopOffered();
    if (stop != offersStop_) {
        offersStop_ = stop;
        emit offersStopChanged();
    }
    emit viewModelChanged();
}

QObject* RecordToggle::viewModelObject() const
{
    return viewModel_;
}

void RecordToggle::setViewModelObject(QObject* viewModel)
{
    setViewModel(qobject_cast<MeetingListViewModel*>(viewModel));
}

void RecordToggle::setSurface(QQuickItem* surface)
{
    if (surface == surface_)
        return;
    surface_ = surface;
    pressStamp_.follow(surface_);
    emit surfaceChanged();
}

void RecordToggle::setRoad(const QString& road)
{
    if (road == road_)
        return;
    road_ = road;
    emit roadChanged();
}

void RecordToggle::watchWindow(QQuickWindow* window)
{
    // The old window goes first, so hiding a window the button has left no longer counts. A null
    // window leaves nothing followed.
    disconnect(sightConnection_);
    if (window)
        sightConnection_ = connect(window, &QWindow::visibilityChanged, this, &RecordToggle::followSight);
}

void RecordToggle::followSight()
{
    // Only ever clears the memory: coming back into sight doesn't restore it.
    if (!inSight())
        startTookStopsPlaceInSight_ = false;
}

bool RecordToggle::stopOffered() const
{
    return viewModel_ && (viewModel_->isRecording() || viewModel_->recordings()->isRecording());
}

bool RecordToggle::inSight() const
{
    if (!surface_ || !surface_->isVisible())
        return false;
    const QQuickWindow* window = surface_->window();
    // Minimized is asked separately, since Qt can still report a minimized window as visible.
    return window && window->isVisible() && window->visibility() != QWindow::Minimized;
}

void RecordToggle::follow()
{
    const bool stop = stopOffered();
    if (stop == offersStop_)
        return;
    offersStop_ = stop;
    // Only a change the person could have seen holds a press back; a button out of sight shows the
    // start from the moment it comes into sight, and that is what a press there means.
    startTookStopsPlaceInSight_ = !stop && inSight();
    // The notice was about the stop before; a new recording makes it wrong.
    if (stop)
        setNotice({});
    emit offersStopChanged();
}

RecordToggle::Offer RecordToggle::offerAt(RecordingRegistry::TimePoint pressedAt) const
{
    if (!viewModel_)
        return Offer::none;
    if (offersStop_)
        return Offer::stop;
    // Counted from the stop's press, as the person counts; a press made before the start took the
    // stop's place (the UI thread got to the stop first) was aimed at the stop all the more.
    if (startTookStopsPlaceInSight_ && viewModel_->recordings()->stoppedJustBefore(pressedAt))
        return Offer::startTooSoon;
    return Offer::start;
}

void RecordToggle::press()
{
    if (!viewModel_) {
        pressed_ = Offer::none;
        return;
    }
    const RecordingRegistry& recordings = *viewModel_->recordings();
    const std::optional<std::uint64_t> stamp = pressStamp_.stamp();
    // The event's stamp gives the time the press was made; without one, the present moment has to
    // do.
    pressedAt_ = stamp ? recordings.madeAt(*stamp) : recordings.now();
    // Fixed here, so a recording that ends between press and release still leaves this click a
    // stop and doesn't make it a start.
    pressed_ = offerAt(pressedAt_);
}

bool RecordToggle::click()
{
    const bool wasPressed = pressed_.has_value();
    const RecordingRegistry::TimePoint pressedAt =
        wasPressed || !viewModel_ ? pressedAt_ : viewModel_->recordings()->now();
    // A view model deleted since the press makes the offer none, whatever was noted. Without a
    // press, the offer is worked out for the present moment.
    const Offer offer = viewModel_ ? pressed_.value_or(offerAt(pressedAt)) : Offer::none;
    // One press serves one click; the next click without a press must not reuse it.
    pressed_.reset();
    switch (offer) {
    case Offer::none:
        logPress(offer, "nothing, the button has no recording to act on");
        return false;
    case Offer::stop: {
        RecordingRegistry& recordings = *viewModel_->recordings();
        // Logged before the stop, while the registry still tells whether a recording runs and what
        // its title is.
        logPress(offer, recordings.isRecording() ? "stops the recording " + quotedTitle(recordings.title())
                                                 : "nothing, the recording had already stopped");
        recordings.stopRecording(pressedAt);
        return true;
    }
    case Offer::startTooSoon:
        logPress(offer, "nothing, it came right after the recording stopped");
        setNotice(justStoppedNotice());
        // Started outside setNotice(), which returns early for an unchanged text: a second early
        // press thus gives the notice its full 3000 ms again.
        noticeTimer_.start();
        return false;
    case Offer::start:
    {
        setNotice({});
        viewModel_->beginRecording(pressedAt);
        // The start itself follows on the next turn; a refusal and the reminder are said at once.
        const RecordingRegistry& recordings = *viewModel_->recordings();
        // Read after beginRecording(), whose result shows in the view model: a pending reminder is
        // named first, then a recording held by another view model.
        logPress(offer, viewModel_->pendingDisclosure() ? "shows the consent reminder first"
                        : recordings.isBusy() && !recordings.isHeldBy(*viewModel_)
                            ? "nothing, another recording runs"
                            : "starts a recording");
        return true;
    }
    }
    return false;
}

bool RecordToggle::release(bool inside)
{
    if (inside)
        return click();
    const Offer offer = pressed_.value_or(Offer::none);
    pressed_.reset();
    logPress(offer, "nothing, let go away from the button");
    return false;
}

void RecordToggle::cancel()
{
    // A cancel without a noted press is still logged, under the neutral name that offerName() has
    // for none.
    const Offer offer = pressed_.value_or(Offer::none);
    pressed_.reset();
    logPress(offer, "nothing, the press was taken away before it was let go");
}

const char* RecordToggle::offerName(Offer offer)
{
    switch (offer) {
    case Offer::stop:
        return "Aufnahme beenden";
    case Offer::start:
    // Both carry the start label, as that is what the button showed when it was pressed.
    case Offer::startTooSoon:
        return "Aufnahme starten";
    case Offer::none:
        break;
    }
    return "record button";
}

void RecordToggle::logPress(Offer offer, const std::string& did) const
{
    // The qualified name is needed: inside the class, plain logPress would find this member and
    // not the free function.
    parlora::logPress(road_.isEmpty() ? std::string("record button") : road_.toStdString(), offerName(offer), did);
}

void RecordToggle::setNotice(const QString& notice)
{
    if (notice == notice_)
        return;
    notice_ = notice;
    // An empty notice has nothing left to time out, whether the timer, a new recording or a start
    // cleared it.
    if (notice_.isEmpty())
        noticeTimer_.stop();
    emit noticeChanged();
}

} // namespace parlora::ui
