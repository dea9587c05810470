#include "app/ui/main/RecordToggle.h"

#include <QEvent>
#include <QInputEvent>
#include <QQuickWindow>

#include "app/shell/MeetingListViewModel.h"
#include "app/shell/RecordingRegistry.h"
#include "platform/log/Log.h"

namespace parlora::ui {

RecordToggle::RecordToggle(QObject* parent) : QObject(parent)
{
    noticeTimer_.setSingleShot(true);
    noticeTimer_.setInterval(noticeShown);
    connect(&noticeTimer_, &QTimer::timeout, this, [this] { setNotice({}); });
}

void RecordToggle::setViewModel(MeetingListViewModel* viewModel)
{
    if (viewModel == viewModel_)
        return;
    disconnect(ownConnection_);
    disconnect(runningConnection_);
    viewModel_ = viewModel;
    startTookStopsPlaceInSight_ = false;
    pressed_.reset();
    if (viewModel_) {
        ownConnection_ = connect(viewModel_, &MeetingListViewModel::isRecordingChanged, this, &RecordToggle::follow);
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
    disconnect(windowConnection_);
    surface_ = surface;
    watchWindow(surface_ ? surface_->window() : nullptr);
    if (surface_)
        windowConnection_ = connect(surface_, &QQuickItem::windowChanged, this, &RecordToggle::watchWindow);
    emit surfaceChanged();
}

void RecordToggle::watchWindow(QQuickWindow* window)
{
    if (window == window_)
        return;
    if (window_)
        window_->removeEventFilter(this);
    window_ = window;
    pressStamp_.reset();
    if (window_)
        window_->installEventFilter(this);
}

bool RecordToggle::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
        pressStamp_ = static_cast<QInputEvent*>(event)->timestamp();
        break;
    case QEvent::MouseButtonRelease:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        pressStamp_.reset();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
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
    pressedAt_ = pressStamp_ ? recordings.madeAt(*pressStamp_) : recordings.now();
    pressed_ = offerAt(pressedAt_);
}

bool RecordToggle::click()
{
    const bool wasPressed = pressed_.has_value();
    const RecordingRegistry::TimePoint pressedAt =
        wasPressed || !viewModel_ ? pressedAt_ : viewModel_->recordings()->now();
    const Offer offer = viewModel_ ? pressed_.value_or(offerAt(pressedAt)) : Offer::none;
    pressed_.reset();
    switch (offer) {
    case Offer::none:
        return false;
    case Offer::stop:
        viewModel_->recordings()->stopRecording(pressedAt);
        return true;
    case Offer::startTooSoon:
        platform::Log::parlora("Start not taken: pressed right after the recording stopped", platform::LogLevel::notice);
        setNotice(justStoppedNotice());
        noticeTimer_.start();
        return false;
    case Offer::start:
        setNotice({});
        viewModel_->beginRecording();
        return true;
    }
    return false;
}

void RecordToggle::setNotice(const QString& notice)
{
    if (notice == notice_)
        return;
    notice_ = notice;
    if (notice_.isEmpty())
        noticeTimer_.stop();
    emit noticeChanged();
}

} // namespace parlora::ui
