#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLocalServer>
#include <QLocale>
#include <QLocalSocket>
#include <QLockFile>
#include <QOpenGLContext>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QtQml/QQmlExtensionPlugin>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "app/shell/AppServices.h"
#include "app/shell/GlobalHotkeyService.h"
#include "app/shell/MeetingDetectionService.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "app/ui/kit/DesktopLook.h"
#include "app/ui/kit/RenderLoopChoice.h"
#include "app/ui/main/ScreenServices.h"
#include "app/ui/main/TrayPanel.h"
#include "app/ui/panels/FloatingPanels.h"
#include "platform/log/Log.h"
#include "app/ui/settings/MenuBarItemSwitch.h"
#include "conversion/diarizer/CheckpointFolders.h"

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

// Mesa keeps the index of its shader cache as a sparse file mapped into memory: on a disk that fills
// while the program runs, the next shader it stores touches a page the disk cannot give, and the
// process dies of SIGBUS. Every disk can fill, and the few shaders of these screens compile quickly
// (the software rasterizer gains little from the cache anyway), so the cache stays off unless the
// person chose its place or its use. Mesa has no switch but the environment, which it reads when it
// sets up the display for the first OpenGL context: set before that, while no other thread runs.
// True when it was set here.
bool keepShaderCacheOff() {
    for (const char* chosen : {"MESA_SHADER_CACHE_DISABLE", "MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DISABLE",
                               "MESA_GLSL_CACHE_DIR"})
        if (qEnvironmentVariableIsSet(chosen)) return false;
    qputenv("MESA_SHADER_CACHE_DISABLE", "true");
    return true;
}

// The switch is this program's alone: the programs it starts (xdg-open with a mail draft or a folder,
// the browser, the mail client, its language-model server) inherit its environment and would run
// without their shader cache. Once Mesa has set up the display it has read the switch for the whole
// process, so the person's environment comes back before any program is started. The drawing's probe
// made a context already unless the person's own drawing choice skipped it; this one makes sure.
void keepShaderCacheSwitchToThisProgram(bool setHere) {
    if (!setHere) return;
    {
        QOpenGLContext context;
        context.create();
    }
    qunsetenv("MESA_SHADER_CACHE_DISABLE");
}

QString runtimeFolder() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty()) folder = QDir::tempPath() + QStringLiteral("/parlora-") + QString::number(::getuid());
    QDir().mkpath(folder);
    return folder;
}

// Why no file can be made in `folder` now, as the system says it ("No space left on device"): the
// lock file's own failure carries no reason.
std::string whyNoFileCanBeMade(const QString& folder) {
    std::string probe = (folder + QStringLiteral("/.parlora-lock-check-XXXXXX")).toStdString();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return std::strerror(errno);
    // As much as a lock file holds: a full disk may still take the empty file.
    const char content[128] = {};
    errno = 0;
    int failure = 0;
    if (::write(fd, content, sizeof content) != ssize_t(sizeof content)) failure = errno ? errno : ENOSPC;
    ::close(fd);
    ::unlink(probe.c_str());
    return failure ? std::strerror(failure) : "the reason is unknown";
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

    const bool shaderCacheSwitchedOff = keepShaderCacheOff();
    QApplication app(argc, argv);
    const auto drawing = parlora::ui::RenderLoopChoice::applyBeforeFirstWindow();
    keepShaderCacheSwitchToThisProgram(shaderCacheSwitchedOff);
    platform::Log::parlora("Drawing: " + drawing.reason.toStdString());
    // Every text of the screens is German; so are the dates and numbers QML writes itself.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    app.setApplicationName(QStringLiteral("Parlora"));
    app.setOrganizationName(QStringLiteral("Parlora"));
    // The installed icon where the desktop has it, else the one the program carries.
    app.setWindowIcon(QIcon::fromTheme(QStringLiteral("parlora"), parlora::ui::DesktopLook::icon()));
    app.setDesktopFileName(QStringLiteral("parlora"));
    // Qt's own widget dialogs in the screens' dark look; each Qt Quick window gets the same palette
    // when it is made (DesktopLook::createInDarkPalette), since its controls do not read this one.
    app.setPalette(parlora::ui::DesktopLook::darkPalette());
    parlora::ui::DesktopLook::installGermanQtTexts(app);

    // One instance per user: a second start hands the first a "raise" and ends.
    const QString runtime = runtimeFolder();
    QLockFile lock(runtime + QStringLiteral("/parlora.lock"));
    lock.setStaleLockTime(0);
    const QString socketPath = runtime + QStringLiteral("/parlora.socket");
    if (!lock.tryLock(0)) {
        // Only a lock held by another process means another instance: a lock that cannot be
        // written (a full or read-only disk) is this start's own failure.
        if (lock.error() != QLockFile::LockFailedError) {
            std::fprintf(stderr, "Parlora cannot start: its lock file %s could not be made: %s.\n",
                         qPrintable(lock.fileName()), whyNoFileCanBeMade(runtime).c_str());
            return 1;
        }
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

    parlora::AppServices::Options serviceOptions;
    // The local language-model server's address ("127.0.0.1:11434" unless set): the program's own
    // tests run it against a server of theirs, on a machine that may already serve the usual port.
    // An address that cannot be used is reported by name wherever the local server is needed.
    if (const QString address = qEnvironmentVariable("PARLORA_OLLAMA_ADDRESS"); !address.isEmpty()) {
        serviceOptions.ollama.useServerAddress(address.toStdString());
        // A server process found by its name serves the usual port, not this address: waiting
        // for it to answer here would only hold up the launch.
        serviceOptions.ollama.foreignServerProbes = 0;
    }
    // Where the first launch fetches the local server program from (the vendor's release unless set):
    // the program's own tests point it at this machine, so no test downloads a server.
    if (const QString url = qEnvironmentVariable("PARLORA_OLLAMA_DOWNLOAD_URL"); !url.isEmpty())
        serviceOptions.installerDownloadURL = url.toStdString();
    // Missing speaker models are fetched as published and converted here, on first use.
    serviceOptions.diarization.install.segmentation = [](const std::filesystem::path& checkpoint,
                                                         const std::filesystem::path& output, std::stop_token) {
        diarizerconvert::convertSegmentationFolder(checkpoint, output);
    };
    serviceOptions.diarization.install.embedding = [](const std::filesystem::path& checkpoint,
                                                      const std::filesystem::path& output, std::stop_token) {
        diarizerconvert::convertEmbeddingFolder(checkpoint, output);
    };
    parlora::AppServices services(std::move(serviceOptions));
    parlora::MeetingListViewModel rootViewModel(services);
    parlora::MeetingListViewModel panelViewModel(services);
    parlora::ui::ScreenServices screens(services);
    parlora::ParloraApp parloraApp(services, rootViewModel);
    parlora::GlobalHotkeyService hotKeys;
    parloraApp.addHotKeys({"hot keys",
                           [&hotKeys, &parloraApp] {
                               // Strg+Umschalt+R and H; one another program holds is said in the window.
                               parloraApp.registerHotKeys(hotKeys);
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
    // The launch is not tied to the window's content (onboarding or root view): it runs once, below.
    QQmlComponent mainComponent(&engine);
    mainComponent.setData("import QtQuick\nimport Parlora.Ui\nMainWindow {}\n", QUrl());
    std::unique_ptr<QQuickWindow> mainWindowOwner(qobject_cast<QQuickWindow*>(parlora::ui::DesktopLook::createInDarkPalette(
        mainComponent, {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&rootViewModel)},
                        {QStringLiteral("panelViewModel"), QVariant::fromValue<QObject*>(&panelViewModel)},
                        {QStringLiteral("services"), QVariant::fromValue<QObject*>(&screens)},
                        {QStringLiteral("app"), QVariant::fromValue<QObject*>(&parloraApp)},
                        {QStringLiteral("onboardingView"), onboardingView}})));
    if (!mainWindowOwner) {
        std::fprintf(stderr, "Parlora: the main window could not be created: %s\n", qPrintable(mainComponent.errorString()));
        return 1;
    }
    QQuickWindow* mainWindow = mainWindowOwner.get();
    panels.setMainWindow(mainWindow);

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
    std::unique_ptr<parlora::ui::TrayPanel> trayPanel;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<parlora::ui::MenuBarItemSwitch> trayShown;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        panelEngine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        trayPanel = std::make_unique<parlora::ui::TrayPanel>(
            panelEngine, QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&panelViewModel)},
                                     {QStringLiteral("services"), QVariant::fromValue<QObject*>(&screens)}});
        if (trayPanel->window()) {
            QObject::connect(trayPanel.get(), &parlora::ui::TrayPanel::openRequested, &parloraApp, &parlora::ParloraApp::openMainWindow);
            QObject::connect(trayPanel.get(), &parlora::ui::TrayPanel::meetingChosen, &parloraApp, &parlora::ParloraApp::openMeeting);
            // The window asks first while the disk still refuses a change.
            QObject::connect(trayPanel.get(), &parlora::ui::TrayPanel::quitRequested, &parloraApp, &parlora::ParloraApp::quit,
                             Qt::QueuedConnection);
            tray = std::make_unique<QSystemTrayIcon>(app.windowIcon());
            tray->setToolTip(QStringLiteral("Parlora"));
            QObject::connect(tray.get(), &QSystemTrayIcon::activated, trayPanel.get(), [&tray, &trayPanel] {
                trayPanel->toggle(tray->geometry(), QCursor::pos());
            });
            // Shown only while the general settings' switch is on.
            trayShown = std::make_unique<parlora::ui::MenuBarItemSwitch>(services.defaults(), [&tray, &trayPanel, &parloraApp](bool visible) {
                tray->setVisible(visible);
                parloraApp.setTrayShown(visible);
                if (!visible) trayPanel->hide();
            });
        }
    }
    // The main window was closed while a recording goes on: the tray says where the program went.
    QObject::connect(mainWindow, SIGNAL(continuedInBackground()), &parloraApp, SLOT(noteRecordingInBackground()));
    // That, and a start from the tray that failed, the tray says as a message of its icon.
    QObject::connect(&parloraApp, &parlora::ParloraApp::trayMessage, &app, [&tray](const QString& title, const QString& text) {
        if (tray && tray->isVisible()) tray->showMessage(title, text, tray->icon(), 8000);
    });

    QObject::connect(&parloraApp, &parlora::ParloraApp::quitConfirmed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    // SIGTERM / SIGINT arrive here through the pipe, on the UI thread. No one is asked: the writer's
    // quit logs what the disk still refused and is dropped.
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
