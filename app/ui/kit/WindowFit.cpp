#include "app/ui/kit/WindowFit.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

namespace parlora::ui {

namespace {

// A title bar and a border as the common window managers draw them, in the screen's own pixels:
// rather a little more than they take, since too much leaves a gap and too little a cut window
// until the real frame is known.
constexpr QMargins usualFrameInPixels{6, 36, 6, 6};

bool framed(const QWindow& window)
{
    if (window.flags().testFlag(Qt::FramelessWindowHint))
        return false;
    switch (window.type()) {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::SplashScreen:
    case Qt::Desktop:
    case Qt::SubWindow:
        return false;
    default:
        return true;
    }
}

} // namespace

WindowFit::WindowFit(QObject* parent) : QObject(parent) {}

QSize WindowFit::fitted(QSize wanted, const QRect& available, const QMargins& frame)
{
    const QSize room = QSize(available.width() - frame.left() - frame.right(),
                             available.height() - frame.top() - frame.bottom())
                           .expandedTo(QSize(1, 1));
    return wanted.expandedTo(QSize(0, 0)).boundedTo(room);
}

QPoint WindowFit::keptInside(const QRect& geometry, const QRect& available, const QMargins& frame)
{
    const QRect outer = geometry.marginsAdded(frame);
    const auto along = [](int start, int length, int roomStart, int roomLength) {
        // The far edge first, so that a window larger than the room keeps its near edge in it.
        start = std::min(start, roomStart + roomLength - length);
        return std::max(start, roomStart);
    };
    const int x = along(outer.x(), outer.width(), available.x(), available.width());
    const int y = along(outer.y(), outer.height(), available.y(), available.height());
    return QPoint(x + frame.left(), y + frame.top());
}

QMargins WindowFit::expectedFrame(const QWindow& window)
{
    if (!framed(window))
        return {};
    // A window manager frames the program's windows alike.
    for (const QWindow* other : QGuiApplication::topLevelWindows())
        if (other != &window && other->isExposed() && framed(*other) && !other->frameMargins().isNull())
            return other->frameMargins();
    // Where no window manager draws them (offscreen), the platform draws its own frames, known as
    // soon as a window is made. (A window made before its minimum is set would have to tell the
    // platform of each change of it, so another one is made to ask.)
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland"))) {
        QWindow probe(window.screen());
        probe.setFlags(window.flags());
        probe.create();
        return probe.frameMargins();
    }
    const qreal ratio = std::max<qreal>(1, window.screen() ? window.screen()->devicePixelRatio() : window.devicePixelRatio());
    const auto logical = [ratio](int pixels) { return int(std::ceil(pixels / ratio)); };
    return QMargins(logical(usualFrameInPixels.left()), logical(usualFrameInPixels.top()),
                    logical(usualFrameInPixels.right()), logical(usualFrameInPixels.bottom()));
}

void WindowFit::setWindow(QWindow* window)
{
    if (window_ == window)
        return;
    if (window_) {
        window_->removeEventFilter(this);
        disconnect(window_, nullptr, this, nullptr);
    }
    window_ = window;
    wasShown_ = false;
    applied_ = {};
    expected_.reset();
    if (window_) {
        window_->installEventFilter(this);
        connect(window_, &QWindow::screenChanged, this, &WindowFit::followScreen);
        followScreen(window_->screen());
        apply(currentFrame());
    }
    emit windowChanged();
}

void WindowFit::setWidth(int width)
{
    if (wanted_.width() == width)
        return;
    wanted_.setWidth(width);
    apply(currentFrame());
    emit wantedChanged();
}

void WindowFit::setHeight(int height)
{
    if (wanted_.height() == height)
        return;
    wanted_.setHeight(height);
    apply(currentFrame());
    emit wantedChanged();
}

void WindowFit::setMinimumWidth(int width)
{
    if (minimum_.width() == width)
        return;
    minimum_.setWidth(width);
    apply(currentFrame());
    emit wantedChanged();
}

void WindowFit::setMinimumHeight(int height)
{
    if (minimum_.height() == height)
        return;
    minimum_.setHeight(height);
    apply(currentFrame());
    emit wantedChanged();
}

void WindowFit::componentComplete()
{
    if (window_ && !wasShown_)
        apply(currentFrame());
}

QMargins WindowFit::currentFrame()
{
    if (!window_)
        return {};
    if (wasShown_)
        return frame_;
    if (!expected_)
        expected_ = expectedFrame(*window_);
    return *expected_;
}

QRect WindowFit::available() const
{
    return screen_ ? screen_->availableGeometry() : QRect();
}

void WindowFit::apply(const QMargins& frame)
{
    frame_ = frame;
    if (!window_ || wanted_.width() < 0 || wanted_.height() < 0)
        return;
    // A size the fit did not give is the person's (or the window manager's) to keep.
    if (applied_.isValid() && window_->size() != applied_)
        return;
    const QRect room = available();
    const QSize minimum = room.isValid() ? fitted(minimum_, room, frame) : minimum_;
    const QSize size = (room.isValid() ? fitted(wanted_, room, frame) : wanted_).expandedTo(minimum);
    applied_ = size;
    // A larger minimum resizes the window on its own, to no more than the size.
    window_->setMinimumSize(minimum);
    if (window_->size() != size)
        window_->resize(size);
}

void WindowFit::shown()
{
    wasShown_ = true;
    const bool fitsSize = applied_.isValid() && window_->size() == applied_;
    const QMargins frame = framed(*window_) ? window_->frameMargins() : QMargins();
    if (frame != frame_)
        apply(frame);
    frame_ = frame;
    const QRect room = available();
    if (!room.isValid())
        return;
    // Where the window manager put it, at the size it is about to take where the fit just changed it.
    const QRect geometry(window_->position(), fitsSize ? applied_ : window_->size());
    const QPoint place = keptInside(geometry, room, frame);
    if (place != window_->position())
        window_->setPosition(place);
}

void WindowFit::followScreen(QScreen* screen)
{
    if (screen_)
        disconnect(screen_, nullptr, this, nullptr);
    screen_ = screen;
    if (!screen_)
        return;
    // Until the window has come up, a panel that comes or goes changes its room.
    connect(screen_, &QScreen::availableGeometryChanged, this, [this] {
        if (window_ && !wasShown_)
            apply(currentFrame());
    });
    if (window_ && !wasShown_)
        apply(currentFrame());
}

bool WindowFit::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_ && event->type() == QEvent::Expose && !wasShown_) {
        // Handled after the expose itself, when the window's geometry and frame are Qt's as well.
        QMetaObject::invokeMethod(this, [this] {
            if (window_ && window_->isExposed() && !wasShown_)
                shown();
        }, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace parlora::ui
