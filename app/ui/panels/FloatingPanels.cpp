#include "app/ui/panels/FloatingPanels.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include "app/shell/MeetingListViewModel.h"
#include "app/ui/panels/AllDesktops.h"
#include "platform/log/Log.h"

namespace parlora::ui {

FloatingPanels::FloatingPanels(QQmlEngine& engine, QObject* parent) : QObject(parent), engine_(engine) {}

FloatingPanels::~FloatingPanels()
{
    delete recorder_.data();
    delete overlay_.data();
}

QPoint FloatingPanels::recorderOrigin(const QRect& available)
{
    // QRect::right() is the last pixel column; the edge is one past it.
    return {available.x() + available.width() - 296, available.y() + 16};
}

QPoint FloatingPanels::overlayOrigin(const QRect& available)
{
    return {available.x() + available.width() - 360, available.y() + 160};
}

QQuickWindow* FloatingPanels::open(const QString& type, const QVariantMap& properties, QSize size, QPoint origin,
                                   Qt::WindowFlags extraFlags)
{
    QQmlComponent component(&engine_);
    component.setData(QStringLiteral("import QtQuick\nimport Parlora.Ui\n%1Window {}\n").arg(type).toUtf8(), QUrl());
    QObject* object = component.createWithInitialProperties(properties);
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        platform::Log::parlora("Floating panel could not be built: " + component.errorString().toStdString(),
                               platform::LogLevel::error);
        delete object;
        return nullptr;
    }
    window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | extraFlags);
    window->setColor(Qt::transparent);
    window->resize(size);
    window->setPosition(origin);
    AllDesktops::request(*window);
    window->show();
    return window;
}

void FloatingPanels::close(QPointer<QQuickWindow>& window)
{
    if (!window)
        return;
    QQuickWindow* w = window;
    window = nullptr;
    w->hide();
    w->deleteLater();
}

void FloatingPanels::showRecorder(MeetingListViewModel& viewModel)
{
    if (recorder_)
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint origin = screen ? recorderOrigin(screen->availableGeometry()) : QPoint(0, 0);
    recorder_ = open(QStringLiteral("FloatingRecording"),
                     {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&viewModel)},
                      {QStringLiteral("capture"), QVariant::fromValue<QObject*>(viewModel.captureService())}},
                     recorderSize, origin, Qt::WindowDoesNotAcceptFocus);
    if (recorder_)
        connect(recorder_, SIGNAL(closeRequested()), this, SLOT(closeRecorderSlot()));
}

void FloatingPanels::closeRecorder()
{
    close(recorder_);
}

void FloatingPanels::showAgentOverlay(MeetingListViewModel& viewModel, const Uuid& meetingID)
{
    if (overlay_)
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint origin = screen ? overlayOrigin(screen->availableGeometry()) : QPoint(0, 0);
    overlay_ = open(QStringLiteral("AgentOverlay"),
                    {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&viewModel)},
                     {QStringLiteral("meetingID"), QString::fromStdString(meetingID.uuidString())}},
                    overlaySize, origin, {});
    if (overlay_)
        connect(overlay_, SIGNAL(closeRequested()), this, SLOT(closeOverlaySlot()));
}

void FloatingPanels::closeAgentOverlay()
{
    close(overlay_);
}

} // namespace parlora::ui
