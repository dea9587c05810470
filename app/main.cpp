#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QtQml/QQmlExtensionPlugin>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "app/shell/AppServices.h"
#include "app/shell/GlobalHotkeyService.h"
#include "app/shell/MeetingDetectionService.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "app/ui/main/ScreenServices.h"
#include "app/ui/panels/FloatingPanels.h"
#include "platform/log/Log.h"
#include "app/ui/settings/MenuBarItemSwitch.h"

Q_IMPORT_QML_PLUGIN(Parlora_UiPlugin)

namespace {

int signalPipe[2] = {-1, -1};

// Only writes one byte: everything else happens on the UI thread when the notifier sees it.
void onTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
    errno = saved;
}

bool installSignalPipe() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A file that reaches the user's file-size limit must fail its write like a full disk does (the
    // recording stops and keeps what it has), not end the program with the signal's default action.
    std::signal(SIGXFSZ, SIG_IGN);
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Qt aborts when no display can be opened; a person starting the program from a terminal without a
// desktop session gets a sentence instead.
bool hasDisplay() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (platform.isEmpty()) return x11 || wayland;
    if (platform.startsWith("xcb")) return x11;
    if (platform.startsWith("wayland")) return wayland;
    return true; // offscreen, vnc, eglfs … bring their own output
}

QString runtimeFolder() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty()) folder = QDir::tempPath() + QStringLiteral("/parlora-") + QString::number(::getuid());
    QDir().mkpath(folder);
    return folder;
}

// Asks the running instance to raise its main window; false when none answers.
bool raiseRunningInstance(const QString& socketPath) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(1000)) return false;
    socket.write("raise\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "Parlora: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set). "
                     "Start Parlora inside a desktop session.\n");
        return 2;
    }

    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Parlora"));
    app.setOrganizationName(QStringLiteral("Parlora"));
    app.setWindowIcon(QIcon::fromTheme(QStringLiteral("audio-input-microphone")));

    // One instance per user: a second start hands the first a "raise" and ends.
    const QString runtime = runtimeFolder();
    QLockFile lock(runtime + QStringLiteral("/parlora.lock"));
    lock.setStaleLockTime(0);
    const QString socketPath = runtime + QStringLiteral("/parlora.socket");
    if (!lock.tryLock(0)) {
        if (raiseRunningInstance(socketPath)) {
            std::fprintf(stderr, "Parlora is already running; its window was brought to the front.\n");
            return 0;
        }
        std::fprintf(stderr, "Parlora is already running (lock %s).\n", qPrintable(lock.fileName()));
        return 1;
    }
    QLocalServer::removeServer(socketPath);
    QLocalServer instanceServer;
    instanceServer.listen(socketPath);

    if (!installSignalPipe()) {
        std::fprintf(stderr, "Parlora: termination signals cannot be handled: %s\n", std::strerror(errno));
        return 1;
    }

    parlora::AppServices services;
    parlora::MeetingListViewModel rootViewModel(services);
    parlora::MeetingListViewModel panelViewModel(services);
    parlora::ui::ScreenServices screens(services);
    parlora::ParloraApp parloraApp(services, rootViewModel);
    parlora::GlobalHotkeyService hotKeys;
    parloraApp.addHotKeys({"hot keys",
                           [&hotKeys, &parloraApp] {
                               hotKeys.installEventHandler();
                               using Keys = parlora::GlobalHotkeyService;
                               hotKeys.registerHotKey(15, Keys::commandKey | Keys::shiftKey, [&parloraApp] { parloraApp.toggleRecording(); });
                               hotKeys.registerHotKey(4, Keys::commandKey | Keys::shiftKey, [&parloraApp] { parloraApp.addHighlight(); });
                           },
                           {}});
    parlora::MeetingDetectionService detection(services.notifications());
    parloraApp.addMeetingDetection({"meeting detection", [&detection] { detection.start(); },
                                    [&detection] { detection.stop(); }});

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The panels of a running recording; the view models reach them through the root.
    parlora::ui::FloatingPanels panels(engine);
    services.setPanels(&panels);
    // The onboarding screens come with the settings group; where they are not part of the build,
    // the window goes straight to the root view.
    const QString onboardingFile = QStringLiteral(":/qt/qml/Parlora/Ui/onboarding/OnboardingView.qml");
    const QUrl onboardingView = QFile::exists(onboardingFile) ? QUrl(QStringLiteral("qrc") + onboardingFile) : QUrl();
    engine.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&rootViewModel)},
                                 {QStringLiteral("services"), QVariant::fromValue<QObject*>(&screens)},
                                 {QStringLiteral("app"), QVariant::fromValue<QObject*>(&parloraApp)},
                                 {QStringLiteral("onboardingView"), onboardingView}});
    // The content follows "hasOnboarded": the onboarding (an `OnboardingView` with `services` and
    // a `hasOnboarded` it sets to true at its end) until then, the root view after it. The launch
    // is not tied to either: it runs once, below.
    engine.loadData(R"(
        import QtQuick
        import Parlora.Ui
        Window {
            id: window
            required property var viewModel
            required property var services
            required property var app
            required property url onboardingView
            readonly property bool onboarding: !app.hasOnboarded && onboardingView.toString() !== ""
            visible: true
            width: 1200; height: 760
            minimumWidth: onboarding ? 0 : 980; minimumHeight: onboarding ? 0 : 660
            title: "Parlora"
            color: Theme.windowBackground
            Loader {
                objectName: "rootContent"
                anchors.fill: parent
                active: !window.onboarding
                sourceComponent: RootView {
                    viewModel: window.viewModel
                    services: window.services
                    calendar: window.services.calendar
                    statusFactory: function() { return window.services.makeSystemStatus() }
                }
            }
            Loader {
                id: onboardingContent
                objectName: "onboardingContent"
                anchors.fill: parent
                active: window.onboarding
                onActiveChanged: open()
                Component.onCompleted: open()
                function open() {
                    if (active && !item) setSource(window.onboardingView, { services: window.services, hasOnboarded: false })
                }
                Connections {
                    target: onboardingContent.item
                    ignoreUnknownSignals: true
                    function onHasOnboardedChanged() { if (onboardingContent.item.hasOnboarded) window.app.hasOnboarded = true }
                }
            }
            // "Aufnahme starten / stoppen" and "Highlight setzen": the same actions as the hot keys.
            Shortcut { sequence: "Ctrl+Shift+R"; context: Qt.ApplicationShortcut; onActivated: window.app.toggleRecording() }
            Shortcut { sequence: "Ctrl+Shift+H"; context: Qt.ApplicationShortcut; onActivated: window.app.addHighlight() }
        }
    )");
    if (engine.rootObjects().isEmpty()) {
        std::fprintf(stderr, "Parlora: the main window could not be created\n");
        return 1;
    }
    auto* mainWindow = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());

    const auto raise = [mainWindow] {
        if (!mainWindow) return;
        mainWindow->show();
        mainWindow->raise();
        mainWindow->requestActivate();
    };
    QObject::connect(&instanceServer, &QLocalServer::newConnection, &instanceServer, [&instanceServer, raise] {
        while (QLocalSocket* peer = instanceServer.nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            raise();
        }
    });
    QObject::connect(&parloraApp, &parlora::ParloraApp::mainWindowRequested, mainWindow, raise);

    // The menu-bar panel: a tray icon whose click opens a small window with its own view model.
    // Where no tray host runs, the program works without it.
    QQmlApplicationEngine panelEngine;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<parlora::ui::MenuBarItemSwitch> trayShown;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        panelEngine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        panelEngine.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&panelViewModel)},
                                          {QStringLiteral("services"), QVariant::fromValue<QObject*>(&screens)},
                                          {QStringLiteral("app"), QVariant::fromValue<QObject*>(&parloraApp)}});
        panelEngine.loadData(R"(
            import QtQuick
            import Parlora.Ui
            Window {
                id: panel
                required property var viewModel
                required property var services
                required property var app
                flags: Qt.Popup | Qt.FramelessWindowHint
                width: content.implicitWidth > 0 ? content.implicitWidth : 320
                height: content.implicitHeight > 0 ? content.implicitHeight : 420
                color: Theme.windowBackground
                MenuBarView {
                    id: content
                    anchors.fill: parent
                    viewModel: panel.viewModel
                    services: panel.services
                    onOpenRequested: { panel.visible = false; panel.app.openMainWindow() }
                    onQuitRequested: Qt.quit()
                }
            }
        )");
        if (!panelEngine.rootObjects().isEmpty()) {
            auto* panelWindow = qobject_cast<QQuickWindow*>(panelEngine.rootObjects().constFirst());
            tray = std::make_unique<QSystemTrayIcon>(app.windowIcon());
            tray->setToolTip(QStringLiteral("Parlora"));
            QObject::connect(tray.get(), &QSystemTrayIcon::activated, panelWindow, [panelWindow, &tray] {
                const QRect icon = tray->geometry();
                if (icon.isValid()) panelWindow->setPosition(icon.left(), icon.bottom());
                panelWindow->setVisible(!panelWindow->isVisible());
                if (panelWindow->isVisible()) panelWindow->requestActivate();
            });
            // Shown only while the general settings' switch is on.
            trayShown = std::make_unique<parlora::ui::MenuBarItemSwitch>(
                services.defaults(), [&tray, panelWindow](bool visible) {
                    tray->setVisible(visible);
                    if (!visible) panelWindow->setVisible(false);
                });
        }
    }

    // SIGTERM / SIGINT arrive here through the pipe, on the UI thread.
    QSocketNotifier signalNotifier(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (::read(signalPipe[1], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::quit();
    });

    // Every way of quitting (last window closed, the panel, a signal) passes here before the event
    // loop ends: the watchdog is set and the services stop while the windows still exist.
    std::chrono::steady_clock::time_point quitStarted;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &parloraApp, [&parloraApp, &quitStarted] {
        quitStarted = std::chrono::steady_clock::now();
        parloraApp.shutDown();
    });

    platform::Log::parlora(parloraApp.hasOnboarded() || onboardingView.isEmpty() ? "Window: root view" : "Window: onboarding");
    parloraApp.launch();
    const int code = app.exec();
    // The shut-down has stopped and saved the recording and stopped the services. What still runs
    // on the workers (a model download, a transcription after the stop) would hold the process
    // until the watchdog; as the platform does after its termination message, the process ends
    // now, once the models' unload is done or the watchdog's time is up.
    parloraApp.waitForShutDown(quitStarted + std::chrono::milliseconds(1400));
    instanceServer.close();
    lock.unlock();
    std::fflush(nullptr);
    ::_exit(code);
}
