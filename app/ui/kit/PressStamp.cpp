/*
 * Remembers the timestamp of the press a window is handling by filtering that window's events
 * before the window sees them. follow() picks the window and has watch() run again whenever the
 * item changes windows; watch() moves the filter over. In eventFilter() a press sets the stamp,
 * and a release or a cancelled touch clears it.
 */
#include "app/ui/kit/PressStamp.h"

#include <QEvent>
#include <QInputEvent>

namespace parlora::ui {

PressStamp::PressStamp(QObject* parent) : QObject(parent) {}

void PressStamp::follow(QQuickItem* surface)
{
    disconnect(surfaceConnection_);
    watch(surface ? surface->window() : nullptr);
    if (surface)
        surfaceConnection_ = connect(surface, &QQuickItem::windowChanged, this, &PressStamp::watch);
}

void PressStamp::watch(QQuickWindow* window)
{
    if (window == window_)
        return;
    if (window_)
        window_->removeEventFilter(this);
    window_ = window;
    // The old window's release no longer reaches this filter, so its stamp would otherwise linger.
    stamp_.reset();
    if (window_)
        window_->installEventFilter(this);
    emit windowChanged(window_);
}

bool PressStamp::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
        stamp_ = static_cast<QInputEvent*>(event)->timestamp();
        break;
    case QEvent::MouseButtonRelease:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        stamp_.reset();
        break;
    // A key held down repeats: its press was made when it first went down.
    case QEvent::KeyPress:
        if (!static_cast<QKeyEvent*>(event)->isAutoRepeat())
            stamp_ = static_cast<QInputEvent*>(event)->timestamp();
        break;
    case QEvent::KeyRelease:
        if (!static_cast<QKeyEvent*>(event)->isAutoRepeat())
            stamp_.reset();
        break;
    default:
        break;
    }
    // The base returns false, so the window still receives the event.
    return QObject::eventFilter(watched, event);
}

} // namespace parlora::ui
