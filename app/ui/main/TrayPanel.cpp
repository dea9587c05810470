#include "app/ui/main/TrayPanel.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>

#include <algorithm>

#include "app/ui/kit/DesktopLook.h"
#include "platform/log/Log.h"

namespace parlora::ui {
namespace {

// Between the icon and the panel, so the panel does not look glued to the tray.
constexpr int trayPanelGap = 6;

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
        window_->hide();
        return;
    }
    const QRect anchor = icon.isValid() ? icon : QRect(pointer, QSize(1, 1));
    const QScreen* screen = screenFor(anchor);
    const QSize size = window_->size();
    if (screen)
        window_->setPosition(panelOrigin(anchor, size, screen->availableGeometry()));
    // A new popup opens above the others; it takes the focus so a click outside closes it.
    window_->show();
    window_->requestActivate();
}

void TrayPanel::hide()
{
    if (window_)
        window_->hide();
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
