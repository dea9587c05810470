#include "app/ui/main/TrayPanel.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>

#include <algorithm>
#include <functional>

#include "app/ui/kit/DesktopLook.h"
#include "platform/log/Log.h"

namespace parlora::ui {
namespace {

// Between the icon and the panel, so the panel does not look glued to the tray.
constexpr int trayPanelGap = 6;
// A click on the icon arrives this soon after the focus left the panel for it.
constexpr qint64 iconClickAfterFocusLossMs = 300;

const QScreen* screenFor(const QRect& anchor)
{
    if (const QScreen* screen = QGuiApplication::screenAt(anchor.center()))
        return screen;
    return QGuiApplication::primaryScreen();
}

} // namespace

TrayPanel::TrayPanel(QQmlEngine& engine, const QVariantMap& properties, QObject* parent) : QObject(parent)
{
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Parlora.Ui\nTrayPanelWindow {}\n", QUrl());
    QObject* object = DesktopLook::createInDarkPalette(component, properties);
    window_ = qobject_cast<QQuickWindow*>(object);
    if (!window_) {
        platform::Log::parlora("Tray panel could not be built: " + component.errorString().toStdString(),
                               platform::LogLevel::error);
        delete object;
        return;
    }
    connect(window_, SIGNAL(openRequested()), this, SLOT(onOpenRequested()));
    connect(window_, SIGNAL(quitRequested()), this, SIGNAL(quitRequested()));
    connect(window_, SIGNAL(meetingChosen(QString)), this, SLOT(onMeetingChosen(QString)));
    connect(window_, SIGNAL(closeRequested()), this, SLOT(onCloseRequested()));
    // A reminder shown in its place or a running recording makes the panel taller: it grows away
    // from the tray instead of over the screen's edge.
    connect(window_, &QWindow::widthChanged, this, &TrayPanel::place);
    connect(window_, &QWindow::heightChanged, this, &TrayPanel::place);
    window_->installEventFilter(this);
}

TrayPanel::~TrayPanel()
{
    delete window_.data();
}

QPoint TrayPanel::panelOrigin(const QRect& anchor, QSize size, const QRect& available)
{
    const int w = size.width();
    const int h = size.height();
    const int right = available.x() + available.width(); // one past the last column
    const int bottom = available.y() + available.height();
    int x = 0;
    int y = 0;
    if (anchor.left() >= right || anchor.right() < available.left()) {
        // A tray on a side panel: beside it, level with the icon.
        x = anchor.left() >= right ? anchor.left() - trayPanelGap - w : anchor.right() + 1 + trayPanelGap;
        y = anchor.top();
    } else {
        // A tray in a top or bottom panel (or over the desktop): open towards the screen's middle.
        const bool trayBelow = anchor.top() >= bottom || anchor.center().y() > available.center().y();
        y = trayBelow ? anchor.top() - trayPanelGap - h : anchor.bottom() + 1 + trayPanelGap;
        const bool trayRight = anchor.center().x() > available.center().x();
        x = trayRight ? anchor.right() + 1 - w : anchor.left();
    }
    x = std::clamp(x, available.left(), std::max(available.left(), right - w));
    y = std::clamp(y, available.top(), std::max(available.top(), bottom - h));
    return {x, y};
}

void TrayPanel::toggle(const QRect& icon, const QPoint& pointer)
{
    if (!window_)
        return;
    if (window_->isVisible()) {
        hide();
        return;
    }
    if (closedByFocus_.isValid() && closedByFocus_.elapsed() < iconClickAfterFocusLossMs) {
        closedByFocus_.invalidate();
        return;
    }
    anchor_ = icon.isValid() ? icon : QRect(pointer, QSize(1, 1));
    // What changed while it was closed (a recording started elsewhere, a new meeting) is in its size
    // before it is placed: mapped at a size its first frame then changes, it would move under the
    // pointer aiming at it.
    QMetaObject::invokeMethod(window_, "prepare");
    layOut();
    place();
    // A new popup opens above the others and takes the keys and the pointer, as a menu does, so that
    // Escape and a click outside reach it and close it.
    window_->show();
    window_->requestActivate();
    setGrabs(true);
}

void TrayPanel::setGrabs(bool grab)
{
    // Only X11 lets a window hold the pointer and the keys; elsewhere the loss of the focus closes it.
    if (!window_ || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    window_->setKeyboardGrabEnabled(grab);
    window_->setMouseGrabEnabled(grab);
}

void TrayPanel::layOut()
{
    // Innermost first: an outer column's height is the sum of its children's. A pass may change a
    // width that an inner text wraps in, hence the passes until the size holds.
    const std::function<void(QQuickItem*)> polish = [&polish](QQuickItem* item) {
        for (QQuickItem* child : item->childItems())
            polish(child);
        if (item->inherits("QQuickBasePositioner") || item->inherits("QQuickLayout"))
            item->ensurePolished();
    };
    for (int pass = 0; pass < 3; ++pass) {
        const QSize before = window_->size();
        polish(window_->contentItem());
        if (window_->size() == before)
            break;
    }
}

void TrayPanel::place()
{
    if (!window_ || !anchor_.isValid())
        return;
    if (const QScreen* screen = screenFor(anchor_))
        window_->setPosition(panelOrigin(anchor_, window_->size(), screen->availableGeometry()));
}

void TrayPanel::hide()
{
    if (!window_)
        return;
    setGrabs(false);
    window_->hide();
}

bool TrayPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != window_)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::FocusOut && window_->isVisible()) {
        // Another window took the focus (a click elsewhere where the pointer is not held).
        closedByFocus_.start();
        hide();
    } else if (event->type() == QEvent::MouseButtonPress) {
        // With the pointer grabbed, a press anywhere on the screen arrives here.
        const auto* press = static_cast<QMouseEvent*>(event);
        if (!QRectF(QPointF(0, 0), window_->size()).contains(press->position())) {
            hide();
            passOn(*press);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void TrayPanel::passOn(const QMouseEvent& press)
{
    // The press was aimed at what lies under the pointer. A window of the program's own (the main
    // window's record button, say) gets it, and the release that follows completes its click:
    // closing the panel must not swallow a start pressed there. Another program's window is out of
    // reach; there the press only closes the panel, as a menu's does.
    const QPointF global = press.globalPosition();
    QWindow* target = QGuiApplication::topLevelAt(global.toPoint());
    if (!target || target == window_)
        return;
    QMouseEvent forwarded(QEvent::MouseButtonPress, target->mapFromGlobal(global), global, press.button(),
                          press.buttons(), press.modifiers(), press.pointingDevice());
    QCoreApplication::sendEvent(target, &forwarded);
}

void TrayPanel::onOpenRequested()
{
    hide();
    emit openRequested();
}

void TrayPanel::onMeetingChosen(const QString& meetingID)
{
    hide();
    emit meetingChosen(meetingID);
}

} // namespace parlora::ui
