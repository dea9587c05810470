#include "app/ui/panels/FloatingPanels.h"

#include <algorithm>

#include <QGuiApplication>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include "app/shell/MeetingListViewModel.h"
#include "app/ui/kit/DesktopLook.h"
#include "app/ui/kit/WindowFit.h"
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

QRect FloatingPanels::titleBarOf(const QWindow& window)
{
    const QRect frame = window.frameGeometry();
    // A frame's top margin of a few pixels is a border, not a title bar: then the buttons sit in
    // the window's own top strip.
    const int margin = window.geometry().top() - frame.top();
    return QRect(frame.left(), frame.top(), frame.width(), std::max(margin, 28));
}

int FloatingPanels::clearingShift(const QRect& group, const QRect& titleBar, const QRect& available)
{
    if (!titleBar.isValid() || !group.intersects(titleBar))
        return 0;
    constexpr int gap = 8;
    const int down = titleBar.bottom() + 1 + gap - group.top();
    if (group.bottom() + down <= available.bottom())
        return down;
    const int up = titleBar.top() - gap - 1 - group.bottom();
    if (group.top() + up >= available.top())
        return up;
    return 0;
}

void FloatingPanels::setMainWindow(QWindow* window)
{
    disconnect(questionConnection_);
    mainWindow_ = window;
    if (window) {
        const QMetaObject* type = window->metaObject();
        const int index = type->indexOfProperty("questionShown");
        if (index >= 0 && type->property(index).hasNotifySignal())
            questionConnection_ = connect(window, type->property(index).notifySignal(), this,
                                          metaObject()->method(metaObject()->indexOfSlot("followMainWindowsQuestion()")));
    }
    followMainWindowsQuestion();
}

void FloatingPanels::followMainWindowsQuestion()
{
    const bool asking = mainWindow_ && mainWindow_->property("questionShown").toBool();
    if (asking == steppedAside_)
        return;
    steppedAside_ = asking;
    const auto follow = [asking](const QPointer<QQuickWindow>& window, bool shown) {
        if (!window || !shown)
            return;
        if (asking)
            window->hide();
        else
            comeBack(*window);
    };
    follow(recorder_, recorderShown_);
    follow(overlay_, overlayShown_);
}

void FloatingPanels::comeBack(QQuickWindow& window)
{
    // Hidden, the window kept its place (a drag's too); the window manager is told it once more.
    const QPoint place = window.position();
    // The overlay takes the focus when it opens; coming back after a question it must not take it
    // from the window that asked.
    const QVariant activates = window.property("_q_showWithoutActivating");
    window.setProperty("_q_showWithoutActivating", true);
    window.setPosition(place);
    AllDesktops::request(window);
    window.show();
    AllDesktops::request(window);
    window.setProperty("_q_showWithoutActivating", activates);
}

int FloatingPanels::shiftFor(const QRect& available) const
{
    QWindow* active = QGuiApplication::focusWindow();
    if (active && (active == recorder_.data() || active == overlay_.data()))
        active = nullptr;
    if (!active && mainWindow_ && mainWindow_->isVisible())
        active = mainWindow_;
    if (!active)
        return 0;
    const QRect group = QRect(recorderOrigin(available), recorderSize).united(QRect(overlayOrigin(available), overlaySize));
    return clearingShift(group, titleBarOf(*active), available);
}

bool FloatingPanels::open(QPointer<QQuickWindow>& window, const QString& type, const QVariantMap& properties,
                          QSize size, QPoint origin, bool activates, const char* closeSlot)
{
    if (!window) {
        QQmlComponent component(&engine_);
        component.setData(QStringLiteral("import QtQuick\nimport Parlora.Ui\n%1Window {}\n").arg(type).toUtf8(), QUrl());
        QObject* object = DesktopLook::createInDarkPalette(component, properties);
        auto* made = qobject_cast<QQuickWindow*>(object);
        if (!made) {
            platform::Log::parlora("Floating panel could not be built: " + component.errorString().toStdString(),
                                   platform::LogLevel::error);
            delete object;
            return false;
        }
        made->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        made->setColor(Qt::transparent);
        // A panel that does not activate leaves the focus where it is (with the meeting's own program,
        // say) each time it shows: the X platform asks the window manager not to activate the window
        // as it maps it. A click on it still gives it the focus, as on any window.
        made->setProperty("_q_showWithoutActivating", !activates);
        connect(made, SIGNAL(closeRequested()), this, closeSlot);
        window = made;
    } else {
        // The window's view is made anew when it shows, from these.
        for (auto property = properties.begin(); property != properties.end(); ++property)
            window->setProperty(property.key().toUtf8().constData(), property.value());
    }
    // A small screen, or a large scale, has less room than the panel asks for; it stays whole on it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        size = WindowFit::fitted(size, available, {});
        origin = WindowFit::keptInside(QRect(origin, size), available, {});
    }
    window->resize(size);
    window->setPosition(origin);
    AllDesktops::request(*window);
    window->setProperty("shown", true);
    // Opened while the main window asks: it comes once the question is answered.
    if (steppedAside_)
        return true;
    window->show();
    // Shown again right after a hide, the window can reach the window manager before it let go of
    // the hidden one, which takes the window's hints away as it does: asked once more, now as
    // messages, the window still lands on every desktop and above the others.
    AllDesktops::request(*window);
    return true;
}

void FloatingPanels::close(QPointer<QQuickWindow>& window, bool& shown)
{
    if (!shown)
        return;
    shown = false;
    if (window) {
        window->hide();
        window->setProperty("shown", false);
    }
}

void FloatingPanels::showRecorder(MeetingListViewModel& viewModel)
{
    if (recorderShown_)
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    const QPoint origin = screen ? recorderOrigin(available) + QPoint(0, shiftFor(available)) : QPoint(0, 0);
    recorderShown_ = open(recorder_, QStringLiteral("FloatingRecording"),
                          {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&viewModel)},
                           {QStringLiteral("capture"), QVariant::fromValue<QObject*>(viewModel.captureService())}},
                          recorderSize, origin, false, SLOT(closeRecorderSlot()));
}

void FloatingPanels::closeRecorder()
{
    close(recorder_, recorderShown_);
}

void FloatingPanels::showAgentOverlay(MeetingListViewModel& viewModel, const Uuid& meetingID)
{
    if (overlayShown_)
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    const QPoint origin = screen ? overlayOrigin(available) + QPoint(0, shiftFor(available)) : QPoint(0, 0);
    overlayShown_ = open(overlay_, QStringLiteral("AgentOverlay"),
                         {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&viewModel)},
                          {QStringLiteral("meetingID"), QString::fromStdString(meetingID.uuidString())}},
                         overlaySize, origin, true, SLOT(closeOverlaySlot()));
}

void FloatingPanels::closeAgentOverlay()
{
    close(overlay_, overlayShown_);
}

} // namespace parlora::ui
