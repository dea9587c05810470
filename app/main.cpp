#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QEventLoop>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QOpenGLContext>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>
#include <QSystemTrayIcon>
#include <QtQml/QQmlExtensionPlugin>
#if QT_CONFIG(xcb)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/model/AppPaths.h"
#include "app/services/common/UiThread.h"
#include "app/shell/AppServices.h"
#include "app/shell/ComposeFile.h"
#include "app/shell/GlobalHotkeyService.h"
#include "app/shell/InstanceLock.h"
#include "app/shell/MeetingDetectionService.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "app/shell/ProcessEnd.h"
#include "app/shell/StartLooks.h"
#include "app/ui/kit/BlockedWindowClose.h"
#include "app/ui/kit/DesktopLook.h"
#include "app/ui/kit/DisplayLoss.h"
#include "app/ui/kit/RenderLoopChoice.h"
#include "app/ui/main/ScreenServices.h"
#include "app/ui/main/TrayPanel.h"
#include "app/ui/panels/FloatingPanels.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/RuntimeFolder.h"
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

// The lock, the socket, the saving lock, the spool and the track-ends records decide what a start does
// with the person's files: they live only in a folder that is the person's alone (RuntimeFolder.h).
QString runtimeFolder() {
    const platform::RuntimeFolder chosen = platform::privateRuntimeFolder(
        qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString(), QDir::tempPath().toStdString(), ::geteuid());
    if (!chosen.said.empty())
        platform::Log::parlora("Start: " + chosen.said, platform::LogLevel::warning);
    return QString::fromStdString(chosen.folder.string());
}

// On standard error, where the person who started the program from a terminal looks, and in a window
// of its own, since a start from the desktop has no terminal; returns once that window is closed, or
// a termination signal came.
void sayLockFailure(const parlora::InstanceLock& instance) {
    std::fprintf(stderr, "Parlora cannot start: its lock file %s could not be made: %s.\n",
                 qPrintable(instance.lockFile()), instance.failure().c_str());
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Parlora.Ui\nStartFailedWindow {}\n", QUrl());
    const std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(parlora::ui::DesktopLook::createInDarkPalette(
        component, {{QStringLiteral("text"), instance.failureText()}})));
    if (!window) {
        platform::Log::parlora("Start: the window that says why the start fails could not be made: "
                                   + component.errorString().toStdString(),
                               platform::LogLevel::error);
        return;
    }
    QEventLoop loop;
    QObject::connect(window.get(), &QWindow::visibleChanged, &loop, [&loop](bool visible) {
        if (!visible) loop.quit();
    });
    std::unique_ptr<QSocketNotifier> terminations;
    if (installSignalPipe()) {
        terminations = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
        QObject::connect(terminations.get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    }
    platform::Log::parlora("Start: a window says why the start fails: " + instance.failureText().toStdString());
    loop.exec();
}

// Shows the waiting window once no instance has answered, and runs the event loop until the lock is
// this start's (true) or a running instance has raised its window, the person closed the waiting
// window or the lock became something no start can take (false; see its failure()). The window stays
// until the main window has come.
bool waitForTheLastRun(parlora::InstanceLock& instance, std::unique_ptr<QQmlEngine>& engine,
                       std::unique_ptr<QQuickWindow>& window) {
    QEventLoop loop;
    bool taken = false;
    QObject::connect(&instance, &parlora::InstanceLock::taken, &loop, [&] {
        taken = true;
        loop.quit();
    });
    QObject::connect(&instance, &parlora::InstanceLock::raised, &loop, [&] {
        std::fprintf(stderr, "Parlora is already running; its window was brought to the front.\n");
        loop.quit();
    });
    // Said by the caller, once this window is gone.
    QObject::connect(&instance, &parlora::InstanceLock::failed, &loop, &QEventLoop::quit);
    QObject::connect(&instance, &parlora::InstanceLock::unanswered, &loop, [&] {
        if (window) return;
        engine = std::make_unique<QQmlEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(engine.get());
        component.setData("import QtQuick\nimport Parlora.Ui\nLastSessionWaitWindow {}\n", QUrl());
        window.reset(qobject_cast<QQuickWindow*>(parlora::ui::DesktopLook::createInDarkPalette(
            component, {{QStringLiteral("text"), parlora::InstanceLock::lastRunSavingText()}})));
        if (!window) {
            // The start waits all the same; it only cannot say so.
            platform::Log::parlora("Start: the waiting window could not be made: " + component.errorString().toStdString(),
                                   platform::LogLevel::error);
            return;
        }
        platform::Log::parlora("Start: waits for the last run to end");
        QObject::connect(window.get(), &QWindow::visibleChanged, &loop, [&loop](bool visible) {
            if (!visible) loop.quit();
        });
    });
    instance.waitForTurn();
    loop.exec();
    return taken;
}

// Shows the waiting window (or one made for the last run already) with `text`.
void showWaitingWindow(const QString& text, std::unique_ptr<QQmlEngine>& engine, std::unique_ptr<QQuickWindow>& window) {
    if (window) {
        window->setProperty("text", text);
        return;
    }
    engine = std::make_unique<QQmlEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(engine.get());
    component.setData("import QtQuick\nimport Parlora.Ui\nLastSessionWaitWindow {}\n", QUrl());
    window.reset(qobject_cast<QQuickWindow*>(
        parlora::ui::DesktopLook::createInDarkPalette(component, {{QStringLiteral("text"), text}})));
    if (!window)
        platform::Log::parlora("Start: the waiting window could not be made: " + component.errorString().toStdString(),
                               platform::LogLevel::error);
}

// A healthy disk answers within milliseconds, one that spins up within a second.
constexpr std::chrono::milliseconds folderPatience{500};
// How long the meetings' folder is given to answer once the last run has been waited for, or the
// other folders have answered after the waiting window, before the lists are read off the UI thread.
constexpr std::chrono::milliseconds meetingsMoment{250};
// The application's construction waits for it: a home that has not answered by then is kept from
// the application (see keepQtOffSilentHomes) rather than waited for longer.
constexpr std::chrono::milliseconds homePatience{250};

// The person's homes that Qt's own start reads, with the look at each (an index into the start's
// looks): the data home, the settings home, the home itself, and the display's key where XAUTHORITY
// names its file.
struct Home {
    const char* variable;
    std::size_t look;
};
constexpr std::size_t keyLook = 6;
constexpr Home homes[] = {{"XDG_DATA_HOME", 0}, {"XDG_CONFIG_HOME", 1}, {"HOME", 2}, {"XAUTHORITY", keyLook}};

// A home of the person's that Qt's own start is kept off, with what its variable held.
struct HomeStandIn {
    const char* variable;
    std::size_t look;
    std::optional<QByteArray> value;
};

// Whether this start draws on an X display, whose key the X library reads from a file.
bool drawsOnX() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb")) return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY");
}

// The file the X library reads the display's key from: the one XAUTHORITY names, else ~/.Xauthority;
// none where the program does not draw on X.
std::filesystem::path displayKeyFile() {
    if (!drawsOnX()) return {};
    if (!qEnvironmentVariableIsEmpty("XAUTHORITY")) return QFile::encodeName(qEnvironmentVariable("XAUTHORITY")).toStdString();
    if (qEnvironmentVariableIsEmpty("HOME")) return {};
    return std::filesystem::path(QFile::encodeName(qEnvironmentVariable("HOME")).toStdString()) / ".Xauthority";
}

// Whether the X display this start will reach takes a connection without a key: it does where the
// program does not draw on X, and where the server lets the person's own programs in without one (a
// display manager's rule for the local user, a server without access control). Asked without
// reading any file.
bool displayTakesUsWithoutAKey() {
    if (!drawsOnX()) return true;
#if QT_CONFIG(xcb)
    xcb_auth_info_t none{};
    xcb_connection_t* connection = xcb_connect_to_display_with_auth_info(nullptr, &none, nullptr);
    const bool taken = connection && xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return taken;
#else
    return true;
#endif
}

// Whether the program's own files (its data, its settings) lie in the home folder: where one of their
// XDG folders is not set, the home is one of the program's folders.
bool ownFilesInTheHome() {
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        if (!qEnvironmentVariable(variable).startsWith(QLatin1Char('/'))) return true;
    return false;
}

// Qt's own start looks into the person's homes on this thread, before any of the program's code
// could show a window: the application reads its logging rules ($XDG_CONFIG_HOME/QtProject/
// qtlogging.ini) and the X library the display's key (~/.Xauthority), the icon theme its icons
// ($XDG_DATA_HOME/icons, ~/.icons), fontconfig its settings and the person's fonts at the first text
// (in both homes and in ~), and the compose table is looked for in the settings home and in ~. On a
// share that stopped answering each of those would wait in the kernel with nothing on the screen. A
// home that keeps silent for a moment (homePatience) is replaced for the application's construction
// by a folder that answers at once and holds nothing, in the runtime folder. Unless it answers before
// the first window's moment (settleHomes) it stays replaced until it has answered (restoreHomes):
// what Qt reads from there once, it reads without the person's own files until then. The display's
// key is kept only where the display takes this program without one: the X library opens its
// connection before it reads the key, and a server drops a connection that has not given its key for
// a while, so the application is built only once a key the display wants can be read, with nothing
// to show before. Set while no other thread reads the environment.
std::vector<HomeStandIn> keepQtOffSilentHomes(const parlora::StartLooks& looks, const QString& runtime) {
    std::vector<HomeStandIn> standIns;
    if (looks.waitFor({0, 1, 2, keyLook}, looks.began() + homePatience)) return standIns;
    if (!looks.answered(keyLook) && !displayTakesUsWithoutAKey()) {
        const parlora::StartLooks::Folder& key = looks.folders()[keyLook];
        platform::Log::parlora("Start: " + (key.path / key.name).string()
                                   + " does not answer, and the display takes this program only with its key there: "
                                     "the start waits for it with nothing to show",
                               platform::LogLevel::warning);
        while (!looks.waitFor({keyLook}, std::chrono::steady_clock::now() + std::chrono::hours(1))) {
        }
        platform::Log::parlora("Start: " + (key.path / key.name).string() + " answers: the display is reached with its key");
        // The homes on the same share answer with it, given the same moment as at first.
        if (looks.waitFor({0, 1, 2}, std::chrono::steady_clock::now() + homePatience)) return standIns;
    }
    if (runtime.isEmpty()) return standIns;
    for (const Home& home : homes) {
        if (looks.answered(home.look)) continue;
        // Where XAUTHORITY is not set, the key's file is the home's: kept off with it.
        if (home.look == keyLook && qEnvironmentVariableIsEmpty(home.variable)) continue;
        standIns.push_back({home.variable, home.look,
                            qEnvironmentVariableIsSet(home.variable) ? std::optional(qgetenv(home.variable)) : std::nullopt});
        qputenv(home.variable, QFile::encodeName(runtime + QStringLiteral("/parlora-silent-home-") + QString::fromLatin1(home.variable)));
    }
    return standIns;
}

// The homes are the person's again, for everything the start reads from now on. Qt's threads run by
// now: a variable set before is replaced where it stands, the environment does not grow.
void restoreHomes(const std::vector<HomeStandIn>& standIns) {
    for (const HomeStandIn& standIn : standIns) {
        if (standIn.value) qputenv(standIn.variable, *standIn.value);
        else qunsetenv(standIn.variable);
    }
}

// The application is built; what reads the homes next (the icon theme, the fonts, the compose table)
// comes with the first window, which the waiting window would not show before folderPatience. A home
// kept from the application that answers by then is the person's again for all of that; the logging
// rules the application read from its stand-in are read from the person's settings home
// (`settingsHome`) once more. Returns the stand-ins that stay, each said.
std::vector<HomeStandIn> settleHomes(std::vector<HomeStandIn> standIns, const parlora::StartLooks& looks,
                                     const std::filesystem::path& settingsHome) {
    if (standIns.empty()) return standIns;
    std::vector<std::size_t> silent;
    for (const HomeStandIn& standIn : standIns) silent.push_back(standIn.look);
    looks.waitFor(silent, looks.began() + folderPatience);
    std::vector<HomeStandIn> answered, staying;
    for (HomeStandIn& standIn : standIns) (looks.answered(standIn.look) ? answered : staying).push_back(std::move(standIn));
    restoreHomes(answered);
    for (const HomeStandIn& standIn : answered)
        platform::Log::parlora("Start: " + looks.folders()[standIn.look].path.string()
                               + " answered late, before the first window: Qt reads it as usual");
    for (const HomeStandIn& standIn : staying)
        platform::Log::parlora("Start: " + looks.folders()[standIn.look].path.string()
                                   + " does not answer: Qt's own start looks at " + qgetenv(standIn.variable).toStdString()
                                   + " instead",
                               platform::LogLevel::warning);
    // QT_LOGGING_CONF names the file Qt read instead; a settings home that is silent still is not asked.
    if (!answered.empty() && looks.answered(1) && !qEnvironmentVariableIsSet("QT_LOGGING_CONF")) {
        QFile rules(QString::fromStdString((settingsHome / "QtProject" / "qtlogging.ini").string()));
        if (rules.open(QIODevice::ReadOnly)) QLoggingCategory::setFilterRules(QString::fromUtf8(rules.readAll()));
    }
    return staying;
}

// fontconfig reads its settings and the person's fonts once, at the first text, where the waiting
// window had them from the homes' stand-ins: once a home is the person's again they are read anew.
// Qt keeps its own list of the fonts and the fonts it made; it makes both anew when the list of
// the program's own fonts changes, so one of the system's is added and taken away again.
void readFontSettingsAgain() {
    if (!FcInitReinitialize()) {
        platform::Log::parlora("Start: fontconfig could not read its settings again", platform::LogLevel::warning);
        return;
    }
    QString someFont;
    if (FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"))) {
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
                someFont = QFile::decodeName(reinterpret_cast<const char*>(file));
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }
    const int added = someFont.isEmpty() ? -1 : QFontDatabase::addApplicationFont(someFont);
    if (added < 0 || !QFontDatabase::removeApplicationFont(added))
        platform::Log::parlora("Start: Qt keeps the fonts it listed before the homes answered", platform::LogLevel::warning);
}

// Everything the start builds reads the data and settings folders on this thread: the meetings,
// the voice prints, the settings. On a share that stopped answering each of those reads would wait
// in the kernel with no window on the screen, so the folders (`wanted` of `looks`, asked since the
// process began) are asked first, off this thread. Once they kept silent for a moment since then the
// waiting window says which one does not answer; the start goes on by itself when they answer. False
// when the person closed the window or a termination signal came.
// The meetings' folder (`later`) is read off this thread where it keeps silent (MeetingStore): it is
// waited for only until `laterUntil` (or a moment after the others answered, where they kept silent),
// so that a folder that answers at once is read as at any start.
bool waitForTheFolders(parlora::StartLooks& looks, const std::vector<std::size_t>& wanted, std::size_t later,
                       std::chrono::steady_clock::time_point laterUntil, std::unique_ptr<QQmlEngine>& engine,
                       std::unique_ptr<QQuickWindow>& window) {
    QEventLoop loop;
    parlora::UiThread ui(&loop);
    bool goOn = true;
    const auto firstSilent = [&]() -> std::optional<std::size_t> {
        for (const std::size_t folder : wanted)
            if (!looks.answered(folder)) return folder;
        return std::nullopt;
    };
    // Set by the timer below: a timer may fire a little before its time, which a look at the clock
    // would then take for not yet.
    bool laterDue = std::chrono::steady_clock::now() >= laterUntil;
    const auto done = [&] { return !firstSilent() && (laterDue || looks.answered(later)); };
    bool said = false;
    std::optional<std::size_t> named;
    // The waiting window names the first folder that has not answered yet.
    const auto saySilentFolder = [&] {
        const std::optional<std::size_t> silent = firstSilent();
        if (!silent || silent == named) return;
        named = silent;
        const std::filesystem::path& folder = looks.folders()[*silent].path;
        platform::Log::parlora("Start: waits for the folder " + folder.string() + ", which does not answer",
                               platform::LogLevel::warning);
        showWaitingWindow(QStringLiteral("Der Ordner „%1“ antwortet nicht. Parlora startet, sobald er antwortet.")
                              .arg(QString::fromStdString(folder.string())),
                          engine, window);
        if (window && !said)
            QObject::connect(window.get(), &QWindow::visibleChanged, &loop, [&](bool visible) {
                if (visible) return;
                goOn = false;
                loop.quit();
            });
        said = true;
    };
    // The wanted folders answered before the meetings' did: the start goes on without them then.
    QTimer laterSilence;
    laterSilence.setSingleShot(true);
    QObject::connect(&laterSilence, &QTimer::timeout, &loop, [&] {
        laterDue = true;
        if (done()) loop.quit();
    });
    const auto waitUntilLater = [&] {
        laterSilence.start(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(laterUntil - std::chrono::steady_clock::now()),
                                    std::chrono::milliseconds(0)));
    };
    bool laterGivenItsMoment = false;
    // On this thread, as each folder answers; a post after the wait has ended is dropped.
    const std::function<void()> onAnswer = [&] {
        // After the waiting window the meetings' folder, whose look may have waited behind the
        // silent one's, is given its moment too.
        if (said && !firstSilent() && !looks.answered(later) && !std::exchange(laterGivenItsMoment, true)) {
            laterUntil = std::max(laterUntil, std::chrono::steady_clock::now() + meetingsMoment);
            laterDue = false;
            waitUntilLater();
        }
        if (done())
            loop.quit();
        else if (said)
            saySilentFolder();
    };
    looks.whenAnswered([post = ui.poster(), react = &onAnswer](std::size_t) { post([react] { (*react)(); }); });
    QTimer silence;
    silence.setSingleShot(true);
    QObject::connect(&silence, &QTimer::timeout, &loop, saySilentFolder);
    const auto untilSilent = std::chrono::duration_cast<std::chrono::milliseconds>(looks.began() + folderPatience
                                                                                  - std::chrono::steady_clock::now());
    silence.start(std::max(untilSilent, std::chrono::milliseconds(0)));
    if (!laterDue) waitUntilLater();
    QSocketNotifier termination(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, &loop, [&] {
        goOn = false;
        loop.quit();
    });
    if (!done()) loop.exec();
    looks.whenAnswered({});
    ui.invalidate();
    return goOn;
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

    // The person's homes and the program's folders in them, named before any stand-in, and asked at
    // once (see StartLooks).
    const std::filesystem::path dataHome = parlora::AppPaths::applicationSupportDirectory();
    const std::filesystem::path settingsFile = platform::UserDefaults::standardPath();
    const std::vector<std::filesystem::path> ownFolders = parlora::AppServices::ownFolders(dataHome, settingsFile);
    const std::filesystem::path settingsHome = settingsFile.parent_path().parent_path();
    const std::filesystem::path home = qEnvironmentVariable("HOME").toStdString();
    const std::filesystem::path displayKey = displayKeyFile();
    // Of each home a name in it is asked, the first Qt's start reads there (a share's mount point may
    // answer for itself while its names wait); the meetings' folder and the settings' are listed, as
    // the start lists them.
    using Look = parlora::StartLooks::Look;
    parlora::StartLooks startLooks({{dataHome, Look::attributes, "icons"},
                                    {settingsHome, Look::attributes, "QtProject"},
                                    {home, Look::attributes,
                                     home.empty()                             ? ""
                                     : qEnvironmentVariableIsEmpty("XAUTHORITY") ? ".Xauthority"
                                                                                 : ".XCompose"},
                                    {ownFolders.at(0)},
                                    {ownFolders.at(1), Look::entries},
                                    {ownFolders.at(0) / "Meetings", Look::entries},
                                    {displayKey.parent_path(), Look::attributes, displayKey.filename()}});
    const std::size_t firstOwnFolderLook = 3;
    const std::size_t meetingsLook = 5;
    const std::size_t ownFolderLooksEnd = keyLook;
    // Decided on the person's own variables, before any is replaced.
    const bool homeHoldsOwnFiles = ownFilesInTheHome();

    const QString runtime = runtimeFolder();
    std::vector<HomeStandIn> keptFromTheApplication = keepQtOffSilentHomes(startLooks, runtime);
    const bool shaderCacheSwitchedOff = keepShaderCacheOff();
    QApplication app(argc, argv);
    // The drawing's probe makes an OpenGL context, a tenth of a second and more of a loaded machine's
    // time: made while a silent home is given its last moment, not after it, so that the waiting
    // window is not later for it. Mesa reads the person's driver settings (~/.drirc) with that first
    // context: where the home is kept from Qt by then, it has none of them this run.
    const auto drawing = parlora::ui::RenderLoopChoice::applyBeforeFirstWindow();
    keepShaderCacheSwitchToThisProgram(shaderCacheSwitchedOff);
    std::vector<HomeStandIn> homeStandIns = settleHomes(keptFromTheApplication, startLooks, settingsHome);
    // The compose table Qt reads at the first key press, named now (the application has set the
    // locale): that read then never asks the settings folder from the UI thread. A home that does not
    // answer is not asked: its stand-in holds no table.
    const char* const keyboardLocale = std::setlocale(LC_CTYPE, nullptr);
    if (const auto compose = parlora::ComposeFile::find([](const char* name) { return qEnvironmentVariable(name).toStdString(); },
                                                        keyboardLocale ? keyboardLocale : "C"))
        qputenv("XCOMPOSEFILE", QByteArray::fromStdString(compose->string()));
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

    // One instance per user: a second start hands the first a "raise" and ends once it answers. While
    // the last run still ends (it saves on a slow disk) the start waits for it.
    if (runtime.isEmpty()) {
        std::fprintf(stderr, "Parlora cannot start: no private folder for its lock can be made.\n");
        return 1;
    }
    const std::filesystem::path savingLock = (runtime + QStringLiteral("/parlora-saving.lock")).toStdString();
    parlora::InstanceLock instance(runtime, savingLock);
    instance.setOwnFolders(ownFolders);
    std::unique_ptr<QQmlEngine> waitEngine;
    std::unique_ptr<QQuickWindow> waitWindow;
    bool waitedForTheLastRun = false;
    switch (instance.claim()) {
    case parlora::InstanceLock::Claim::failed:
        sayLockFailure(instance);
        return 1;
    case parlora::InstanceLock::Claim::taken:
        break;
    case parlora::InstanceLock::Claim::instanceHeld:
    case parlora::InstanceLock::Claim::savingHeld:
        waitedForTheLastRun = true;
        if (!waitForTheLastRun(instance, waitEngine, waitWindow)) {
            if (instance.failure().empty()) return 0;
            waitWindow.reset();
            waitEngine.reset();
            sayLockFailure(instance);
            return 1;
        }
        break;
    }
    // What the next start needs goes on every road that ends this process.
    parlora::ProcessEnd processEnd;
    processEnd.setInstanceFiles(instance.lockFile().toStdString(), instance.socketFile().toStdString());
    // Listening before the window exists: a start meanwhile waits in the socket's queue for the answer.
    QPointer<QQuickWindow> mainWindow;
    const auto raise = [&mainWindow] {
        if (!mainWindow) return;
        mainWindow->show();
        mainWindow->raise();
        mainWindow->requestActivate();
    };
    if (!instance.listen(raise))
        platform::Log::parlora("Start: no other start can reach this one: " + instance.socketFile().toStdString(),
                               platform::LogLevel::warning);

    if (!installSignalPipe()) {
        std::fprintf(stderr, "Parlora: termination signals cannot be handled: %s\n", std::strerror(errno));
        return 1;
    }

    // The program's own folders, then the homes still kept from Qt that hold its files: the program
    // comes up once it can read them all. The last run's disk helper goes on syncing what its quit
    // left once the files are in place (a delete's folder), and a sync of a folder holds its listing:
    // after the wait for the last run they are asked again. A home that holds none of the program's
    // files (the home itself where the XDG folders lie elsewhere, the display's key) is not waited
    // for: it stays replaced for Qt until it answers (laterHomes).
    std::vector<HomeStandIn> waitedHomes;
    std::vector<HomeStandIn> laterHomes;
    for (HomeStandIn& standIn : homeStandIns) {
        const bool holdsOwnFiles = standIn.look == 0 || standIn.look == 1 || (standIn.look == 2 && homeHoldsOwnFiles);
        (holdsOwnFiles ? waitedHomes : laterHomes).push_back(std::move(standIn));
    }
    // The meetings' folder is asked with them, and read later where it keeps silent: its listing waits
    // while a sync of it hangs (the last run's helper syncs it after a delete), and the lists are read
    // off this thread then (AppServices::Options::meetingsListedLater).
    std::vector<std::size_t> ownFolderIndexes;
    for (std::size_t i = firstOwnFolderLook; i < ownFolderLooksEnd; ++i)
        if (i != meetingsLook) ownFolderIndexes.push_back(i);
    for (const HomeStandIn& standIn : waitedHomes) ownFolderIndexes.push_back(standIn.look);
    std::size_t meetingsFolderLook = meetingsLook;
    std::optional<parlora::StartLooks> askedAgain;
    if (waitedForTheLastRun) {
        std::vector<parlora::StartLooks::Folder> again;
        for (const std::size_t i : ownFolderIndexes) again.push_back(startLooks.folders()[i]);
        again.push_back(startLooks.folders()[meetingsLook]);
        askedAgain.emplace(std::move(again));
        for (std::size_t i = 0; i < ownFolderIndexes.size(); ++i) ownFolderIndexes[i] = i;
        meetingsFolderLook = ownFolderIndexes.size();
    }
    parlora::StartLooks& ownFolderLooks = askedAgain ? *askedAgain : startLooks;
    // As long as any folder is given before the waiting window, and a moment after the wait for the
    // last run, whose helper may still sync the folder: the take-up's bound is not stretched by it.
    const auto meetingsUntil = std::max(startLooks.began() + folderPatience, ownFolderLooks.began() + meetingsMoment);
    if (!waitForTheFolders(ownFolderLooks, ownFolderIndexes, meetingsFolderLook, meetingsUntil, waitEngine, waitWindow)) {
        platform::Log::parlora("Start: ended while its folders did not answer");
        processEnd.exit(0);
    }
    restoreHomes(waitedHomes);
    // A later home that has answered meanwhile is the person's again now; the others once they answer.
    const std::size_t keptLater = laterHomes.size();
    std::erase_if(laterHomes, [&](const HomeStandIn& standIn) {
        if (!startLooks.answered(standIn.look)) return false;
        restoreHomes({standIn});
        return true;
    });
    if (!waitedHomes.empty() || laterHomes.size() != keptLater) readFontSettingsAgain();
    // While the home is replaced for Qt, the program's own folders that are named from the home are
    // named from the person's own home, not from the stand-in, and from the home again once it
    // answers: its caches (the models, read off the UI thread) where XDG_CACHE_HOME is not set, and
    // the ZIP exports' downloads folder (the settings home, which names it, answers by now).
    // fontconfig keeps its cache in the caches' folder too: it is set up from the stand-in first.
    const auto homeKept = std::find_if(laterHomes.begin(), laterHomes.end(),
                                       [](const HomeStandIn& standIn) { return std::string_view(standIn.variable) == "HOME"; });
    if (homeKept != laterHomes.end() && homeKept->value) {
        const QByteArray personsHome = *homeKept->value;
        const std::size_t homeLook = homeKept->look;
        if (qEnvironmentVariableIsEmpty("XDG_DOWNLOAD_DIR")) {
            const QByteArray standIn = qgetenv("HOME");
            qputenv("HOME", personsHome);
            const std::filesystem::path downloads = parlora::AppPaths::downloadsDirectory();
            qputenv("HOME", standIn);
            laterHomes.push_back({"XDG_DOWNLOAD_DIR", homeLook,
                                  qEnvironmentVariableIsSet("XDG_DOWNLOAD_DIR") ? std::optional(qgetenv("XDG_DOWNLOAD_DIR")) : std::nullopt});
            qputenv("XDG_DOWNLOAD_DIR", QByteArray::fromStdString(downloads.string()));
        }
        if (qEnvironmentVariableIsEmpty("XDG_CACHE_HOME")) {
            (void)QFontDatabase::families();
            laterHomes.push_back({"XDG_CACHE_HOME", homeLook,
                                  qEnvironmentVariableIsSet("XDG_CACHE_HOME") ? std::optional(qgetenv("XDG_CACHE_HOME")) : std::nullopt});
            qputenv("XDG_CACHE_HOME", personsHome + "/.cache");
        }
    }
    parlora::UiThread homesAnswer(&app);
    if (!laterHomes.empty()) {
        for (const HomeStandIn& standIn : laterHomes)
            if (std::string_view(standIn.variable).rfind("XDG_", 0) != 0)
                platform::Log::parlora("Start: comes up while " + startLooks.folders()[standIn.look].path.string()
                                       + " does not answer, which holds none of its files",
                                   platform::LogLevel::warning);
        startLooks.whenAnswered([post = homesAnswer.poster(), &laterHomes, &startLooks](std::size_t) {
            post([&laterHomes, &startLooks] {
                const std::size_t before = laterHomes.size();
                std::erase_if(laterHomes, [&](const HomeStandIn& standIn) {
                    if (!startLooks.answered(standIn.look)) return false;
                    if (std::string_view(standIn.variable).rfind("XDG_", 0) != 0)
                        platform::Log::parlora("Start: " + startLooks.folders()[standIn.look].path.string()
                                               + " answers: it is read as usual from now on");
                    restoreHomes({standIn});
                    return true;
                });
                if (laterHomes.size() != before) readFontSettingsAgain();
            });
        });
    }

    parlora::AppServices::Options serviceOptions;
    serviceOptions.savingLock = savingLock;
    serviceOptions.leftByTheLastRun = instance.leftByTheLastRun();
    if (!ownFolderLooks.answered(meetingsFolderLook)) {
        serviceOptions.meetingsListedLater = true;
        platform::Log::parlora("Start: comes up while the folder " + ownFolderLooks.folders()[meetingsFolderLook].path.string()
                                   + " does not answer: its meetings are listed once it answers",
                               platform::LogLevel::warning);
    }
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
    // How often the calendars are looked at, in milliseconds (every minute unless set): the program's
    // own tests make the look due within their run.
    if (const int refreshMs = qEnvironmentVariableIntValue("PARLORA_CALENDAR_REFRESH_MS"); refreshMs > 0)
        serviceOptions.calendarRefreshInterval = std::chrono::milliseconds(refreshMs);
    // Models are loaded and converted in the runtime module, which holds libtorch and is opened off
    // this thread when the first model is needed, never for the start (platform/ml/RuntimeModule.h).
    // PARLORA_ML_RUNTIME, read there, names another module file: the program's own tests use it to
    // see that a module which cannot be opened is said wherever a model is needed.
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
    parloraApp.setProcessEnd(&processEnd);
    parlora::GlobalHotkeyService hotKeys;
    parloraApp.addHotKeys({"hot keys",
                           [&hotKeys, &parloraApp] {
                               // Strg+Umschalt+R and H; one another program holds is said in the window.
                               parloraApp.registerHotKeys(hotKeys);
                           },
                           {}});
    parlora::MeetingDetectionService detection(services.notifications(), services.fileLooks());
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
    QVariantMap mainProperties{{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&rootViewModel)},
                               {QStringLiteral("panelViewModel"), QVariant::fromValue<QObject*>(&panelViewModel)},
                               {QStringLiteral("services"), QVariant::fromValue<QObject*>(&screens)},
                               {QStringLiteral("app"), QVariant::fromValue<QObject*>(&parloraApp)},
                               {QStringLiteral("onboardingView"), onboardingView}};
    // A window manager places a new window clear of the windows on the screen where it can: beside
    // the waiting window there is no room for the main window, which then went to the screen's
    // corner. It is shown once the waiting window has gone, and is placed as at any start.
    if (waitWindow) mainProperties.insert(QStringLiteral("visible"), false);
    std::unique_ptr<QQuickWindow> mainWindowOwner(
        qobject_cast<QQuickWindow*>(parlora::ui::DesktopLook::createInDarkPalette(mainComponent, mainProperties)));
    if (!mainWindowOwner) {
        std::fprintf(stderr, "Parlora: the main window could not be created: %s\n", qPrintable(mainComponent.errorString()));
        return 1;
    }
    mainWindow = mainWindowOwner.get();
    panels.setMainWindow(mainWindow);
    // The main window takes the waiting window's place.
    const bool showAfterTheWait = waitWindow != nullptr;
    waitWindow.reset();
    waitEngine.reset();
    if (showAfterTheWait) mainWindow->show();

    QObject::connect(&parloraApp, &parlora::ParloraApp::mainWindowRequested, mainWindow, raise);
    // The main window's close button acts while a modal sheet of it is open.
    parlora::ui::BlockedWindowClose blockedWindowClose;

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
            QObject::connect(trayPanel.get(), &parlora::ui::TrayPanel::quitRequested, &parloraApp,
                             [&parloraApp] { parloraApp.pressQuit(QStringLiteral("tray panel")); }, Qt::QueuedConnection);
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
    // loop ends: the watchdog is set and the services stop while the windows still exist, hidden.
    std::chrono::steady_clock::time_point quitStarted;
    // Its first moment, before the steps that may wait for a slow disk: the program leaves the screen
    // and the tray, lets its hot keys go and no start takes it for a running instance any more.
    const auto leaveTheDesktop = [&app, &tray, &hotKeys, &instance] {
        if (tray) tray->hide();
        for (QWindow* window : QGuiApplication::topLevelWindows())
            if (window->isVisible()) window->hide();
        hotKeys.releaseHotKeys();
        instance.stopListening();
#if QT_CONFIG(xcb)
        // The event loop has ended and flushes nothing any more: the X server is told now.
        // The offscreen platform answers for X11 too, without a connection.
        if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>())
            if (xcb_connection_t* connection = x11->connection()) xcb_flush(connection);
#else
        Q_UNUSED(app);
#endif
        // No line is logged here: the shut-down arms its watchdog before it writes one.
    };
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &parloraApp, [&parloraApp, &quitStarted, leaveTheDesktop] {
        quitStarted = std::chrono::steady_clock::now();
        leaveTheDesktop();
        parloraApp.shutDown();
    });

    // The X server went away (the session ended): Qt would end the process on the spot. The quit's
    // steps run instead, without the screen: a running recording is stopped and kept, the writer
    // finishes, and the log says why the program ended.
    parlora::ui::DisplayLoss displayLoss([&parloraApp, &hotKeys, &instance, &processEnd](const std::string& said) {
        const auto started = std::chrono::steady_clock::now();
        platform::Log::parlora("Display: the X server has gone away (\"" + said + "\"): the program ends as at a quit",
                               platform::LogLevel::warning);
        hotKeys.releaseHotKeys();
        instance.stopListening();
        parloraApp.shutDown();
        parloraApp.waitForShutDown(started + std::chrono::milliseconds(1400));
        processEnd.exit(1);
    });

    platform::Log::parlora(parloraApp.hasOnboarded() || onboardingView.isEmpty() ? "Window: root view" : "Window: onboarding");
    parloraApp.launch();
    const int code = app.exec();
    // The shut-down has stopped and saved the recording and stopped the services. What still runs
    // on the workers (a model download, a transcription after the stop) would hold the process
    // until the watchdog; as the platform does after its termination message, the process ends
    // now, once the models' unload is done or the watchdog's time is up.
    parloraApp.waitForShutDown(quitStarted + std::chrono::milliseconds(1400));
    processEnd.exit(code);
}
