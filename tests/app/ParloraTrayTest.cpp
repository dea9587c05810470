// The real program's tray panel under a window manager, pressed as a person presses it: the pointer
// moved onto the tray icon and onto the panel's record button by xdotool, the panel's place read from
// the X server.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include "tests/app/ProgramFolders.h"
#include "testing/ChildProcess.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/support/Polling.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/XDisplayState.h"
#include "tests/support/Xvfb.h"

// Last: Xlib's names (None, Status, …) are macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

const QString program = QString::fromStdString((testsupport::binaryDir() / "app/parlora").string());

// How many start/stop pairs the test presses: PARLORA_TRAY_PAIRS, or a few that a CI run on two busy
// cores affords (a hundred take minutes; run them by hand with the variable set).
int pairsToPress() {
    const int set = qEnvironmentVariableIntValue("PARLORA_TRAY_PAIRS");
    return set > 0 ? set : 8;
}

// A screen as the issue's: 1920×1080, a bar of 32 px at its bottom holding the tray (trayer, which
// reserves its strip: the windows' area ends above it), openbox managing the windows, and a sound
// server with a voice on the microphone.
struct TrayDesktop {
    testsupport::Xvfb x{"1920x1080x24"};
    testsupport::PulseAudioDaemon daemon; // points this process's XDG_RUNTIME_DIR at its folder
    testsupport::TempDir logs;
    std::optional<testsupport::ChildProcess> windowManager, trayHost;
    std::optional<testsupport::SignalFeeder> microphone, speakers;
    Display* display = nullptr;
    std::string missing;

    ~TrayDesktop() {
        if (display) XCloseDisplay(display);
    }

    bool start() {
        for (const char* tool : {"openbox", "trayer", "xdotool"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                missing = std::string(tool) + " is not installed (scripts/setup installs it)";
                return false;
            }
        if (!x.available()) {
            missing = x.reason();
            return false;
        }
        if (!daemon.available()) {
            missing = daemon.reason();
            return false;
        }
        display = XOpenDisplay(x.display().c_str());
        // A window that goes between the listing of the windows and the look at one is passed over.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        if (!display) {
            missing = "no connection to " + x.display();
            return false;
        }
        const std::map<std::string, std::string> onScreen{{"DISPLAY", x.display()}};
        windowManager.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, onScreen,
                              testsupport::ChildStreams{logs / "openbox.log", {}});
        const Atom managerCheck = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        if (!testsupport::waitFor([&] { return rootHolds(managerCheck); }, 60s)) {
            missing = "openbox did not start: " + windowManager->state() + "\n" + testsupport::outputExcerpt(logs / "openbox.log");
            return false;
        }
        trayHost.emplace(std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                                  "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true"},
                         onScreen, testsupport::ChildStreams{logs / "trayer.log", {}});
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        if (!testsupport::waitFor([&] { return XGetSelectionOwner(display, selection) != None; }, 60s)) {
            missing = "trayer did not take the tray's selection: " + trayHost->state();
            return false;
        }
        microphone.emplace("micfeed", [](long n) { return 0.3f * float(std::sin(n * 0.05)); });
        speakers.emplace("speakers", [](long n) { return 0.3f * float(std::sin(n * 0.2)); });
        return true;
    }

    bool rootHolds(Atom property) const {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const bool held = XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, AnyPropertyType,
                                             &type, &format, &items, &after, &data) == Success && items > 0;
        if (data) XFree(data);
        return held;
    }

    long pidOf(Window window) const {
        const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
                Success && items == 1 && format == 32)
            pid = long(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return pid;
    }

    // The tray panel of process `pid` as the X server shows it now: a popup (a window the window
    // manager leaves alone) of the program's that is mapped and wider than a tooltip. Empty while
    // none is shown.
    std::optional<QRect> panel(long pid) const {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::optional<QRect> found;
        if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
            if (attributes.map_state != IsViewable || !attributes.override_redirect || attributes.width < 200) continue;
            if (pidOf(children[i]) != pid) continue;
            found = QRect(attributes.x, attributes.y, attributes.width, attributes.height);
        }
        if (children) XFree(children);
        return found;
    }

    // The screen rectangle of the program's icon in the tray: an icon-sized window of its own, shown.
    std::optional<QRect> trayIcon(qint64 pid) const {
        std::istringstream ids(testsupport::xdotool(x.display(), "search --onlyvisible --pid " + std::to_string(pid)));
        for (std::string id; std::getline(ids, id);) {
            if (id.empty()) continue;
            std::map<std::string, int> values;
            std::istringstream lines(testsupport::xdotool(x.display(), "getwindowgeometry --shell " + id));
            for (std::string line; std::getline(lines, line);)
                if (const auto equals = line.find('='); equals != std::string::npos)
                    values[line.substr(0, equals)] = std::atoi(line.substr(equals + 1).c_str());
            const QRect shape(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
            if (shape.width() > 0 && shape.width() <= 64 && shape.height() <= 64 && shape.top() >= 1080 - 32)
                return shape;
        }
        return std::nullopt;
    }

    // A person's click: onto the spot, a moment's rest, down, and up again after a short hold.
    void click(QPoint at) const {
        testsupport::xdotool(x.display(), "mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                                              " sleep 0.05 mousedown 1 sleep 0.08 mouseup 1");
    }
    void key(const std::string& name) const { testsupport::xdotool(x.display(), "key " + name); }
};

std::string shown(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

class ParloraTrayTest : public ::testing::Test {
protected:
    void SetUp() override { programtest::makeFolders(temp_.path()); }

    std::vector<nlohmann::json> meetings() const { return programtest::meetings(temp_.path()); }
    // The number of meetings on the disk and how many of them record.
    std::pair<std::size_t, std::size_t> counted() const {
        const auto all = meetings();
        std::size_t recording = 0;
        for (const auto& meeting : all)
            if (meeting.value("status", "") == "recording") ++recording;
        return {all.size(), recording};
    }

    testsupport::TempDir temp_;
};

// The panel as it shows after a click on the icon, read from the X server: where it was first seen,
// every other place and size it took until the press, where it was at the press and what it took
// after the press while it was still shown.
struct Showing {
    QRect first;
    std::vector<QRect> later; // places or sizes other than `first`, in the order seen
    QRect atPress;
    std::vector<QRect> afterPress;
};

// Each of many starts and stops pressed in the tray panel is taken: the panel opens at its final
// place and size, inside the screen's free area beside the icon, and stays there until the press;
// every press is logged with its road and what it did.
TEST_F(ParloraTrayTest, EveryStartAndStopPressedInTheTrayPanelIsTakenWhereItWasAimed) {
    TrayDesktop desktop;
    if (!desktop.start()) SKIP_UNLESS_CI(desktop.missing);
    programtest::writeSettings(temp_.path(), {{"hasOnboarded", true}, {"disableDisclosureReminder", true},
                                              {"detectMeetingApps", false}, {"showMenuBarItem", true}});
    const QProcessEnvironment env = programtest::onDesktop(programtest::homeEnvironment(temp_.path()), desktop.x.display());
    QProcess parlora;
    parlora.setProcessEnvironment(env);
    parlora.start(program, {});
    ASSERT_TRUE(parlora.waitForStarted(5000));
    std::string log;
    ASSERT_TRUE(programtest::waitFor(parlora, log, [&] { return log.find("Launch: calendar") != std::string::npos; }, 60s))
        << log;
    const qint64 pid = parlora.processId();
    std::optional<QRect> icon;
    ASSERT_TRUE(programtest::waitFor(parlora, log, [&] { return (icon = desktop.trayIcon(pid)).has_value(); }, 30s))
        << "no tray icon\n" << log;
    // The free area of the screen: above the tray's bar.
    const QRect available(0, 0, 1920, 1080 - 32);

    // Opens the panel with a click on the icon and follows it from its showing until `aim` has passed,
    // the time a person takes to find the button on it.
    const auto open = [&](Showing& showing) -> bool {
        desktop.click(icon->center());
        std::optional<QRect> seen;
        if (!programtest::waitFor(parlora, log, [&] { return (seen = desktop.panel(pid)).has_value(); }, 20s)) return false;
        showing.first = *seen;
        QElapsedTimer aim;
        aim.start();
        while (aim.elapsed() < 300) {
            if (const auto now = desktop.panel(pid); now && *now != showing.first &&
                (showing.later.empty() || showing.later.back() != *now))
                showing.later.push_back(*now);
            std::this_thread::sleep_for(2ms);
        }
        return true;
    };
    // Where the record button shows in the panel now, found on the screen as a person finds it: its
    // coloured 22-px circle (the accent's blue for a start, the recording red for a stop), the first
    // one down the panel's column 42 px from its left edge, which passes beside the header's circle.
    const auto recordButton = [&](const QRect& panel) -> std::optional<QPoint> {
        const int column = panel.left() + 42;
        XImage* image = XGetImage(desktop.display, DefaultRootWindow(desktop.display), column, panel.top(), 1,
                                  unsigned(panel.height()), AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        std::optional<QPoint> found;
        int run = 0;
        for (int y = 0; y < panel.height() && !found; ++y) {
            const unsigned long pixel = XGetPixel(image, 0, y);
            const int r = int((pixel >> 16) & 0xff), g = int((pixel >> 8) & 0xff), b = int(pixel & 0xff);
            const bool coloured = std::max({r, g, b}) > 150 && std::max({r, g, b}) - std::min({r, g, b}) > 90;
            run = coloured ? run + 1 : 0;
            if (!coloured && run == 0 && y > 0) continue;
            if (run >= 12) {
                // Past the circle's middle once the run has ended: look on to its end.
                int end = y;
                while (end + 1 < panel.height()) {
                    const unsigned long next = XGetPixel(image, 0, end + 1);
                    const int nr = int((next >> 16) & 0xff), ng = int((next >> 8) & 0xff), nb = int(next & 0xff);
                    if (!(std::max({nr, ng, nb}) > 150 && std::max({nr, ng, nb}) - std::min({nr, ng, nb}) > 90)) break;
                    ++end;
                }
                found = QPoint(panel.center().x(), panel.top() + (end + y - run + 1) / 2);
            }
        }
        XDestroyImage(image);
        return found;
    };
    // Presses the record button where the person sees it after aiming, and follows the panel for a
    // moment after the press, while it is shown.
    const auto press = [&](Showing& showing) -> bool {
        // A busy machine may draw the panel's first frame late: the person waits until the button shows.
        std::optional<QPoint> button;
        std::optional<QRect> now;
        if (!programtest::waitFor(parlora, log, [&] {
                now = desktop.panel(pid);
                return now && (button = recordButton(*now)).has_value();
            }, 20s))
            return false;
        showing.atPress = *now;
        desktop.click(*button);
        QElapsedTimer after;
        after.start();
        while (after.elapsed() < 500) {
            const auto then = desktop.panel(pid);
            if (!then) break;
            if (*then != showing.atPress && (showing.afterPress.empty() || showing.afterPress.back() != *then))
                showing.afterPress.push_back(*then);
            std::this_thread::sleep_for(2ms);
        }
        return true;
    };
    // A panel still shown after its press is put away, as a person would, before the next click.
    const auto putAway = [&] {
        if (!desktop.panel(pid)) return;
        desktop.key("Escape");
        programtest::waitFor(parlora, log, [&] { return !desktop.panel(pid); }, 10s);
    };

    const int pairs = pairsToPress();
    int taken = 0, moved = 0, startsInThePanel = 0;
    std::vector<std::string> faults;
    const auto check = [&](const Showing& showing, int pair, const char* what) {
        std::string fault;
        if (!available.contains(showing.first)) fault += " opened outside the free area at " + shown(showing.first) + ";";
        if (showing.first.bottom() >= icon->top()) fault += " covers the icon;";
        if (!showing.later.empty() || showing.atPress != showing.first || !showing.afterPress.empty()) {
            ++moved;
            fault += " opened at " + shown(showing.first) + " and then took";
            for (const QRect& r : showing.later) fault += " " + shown(r);
            fault += ", at the press " + shown(showing.atPress) + ", after it";
            for (const QRect& r : showing.afterPress) fault += " " + shown(r);
            fault += ";";
        }
        if (!fault.empty()) faults.push_back("pair " + std::to_string(pair) + " " + what + ":" + fault);
    };
    // Waits until `count` meetings are on the disk, `recording` of them recording.
    const auto meetingsAre = [&](std::size_t count, std::size_t recording) {
        return programtest::waitFor(parlora, log, [&] { return counted() == std::pair{count, recording}; }, 30s);
    };
    QElapsedTimer clock;
    clock.start();
    // When the last stop was pressed: a start pressed within a second of it is taken for a second
    // press aimed at the stop (the program's rule), so the next start comes after that, as a
    // person's does.
    std::optional<std::chrono::steady_clock::time_point> stopPressed;
    for (int pair = 0; pair < pairs; ++pair) {
        if (stopPressed) std::this_thread::sleep_until(*stopPressed + 1200ms);
        // Every third recording starts by the hot key while the panel is closed: the panel then opens
        // onto a recording it has not shown yet.
        if (pair % 3 == 2) {
            desktop.key("ctrl+shift+r");
        } else {
            Showing start;
            ASSERT_TRUE(open(start)) << "pair " << pair << ": the panel did not open\n" << log;
            ASSERT_TRUE(press(start)) << "pair " << pair << ": no record button on the panel at " << shown(start.atPress);
            check(start, pair, "start");
            ++startsInThePanel;
        }
        const bool started = meetingsAre(std::size_t(pair + 1), 1);
        EXPECT_TRUE(started) << "pair " << pair << ": the start was not taken\n" << log;
        if (!started) break;
        putAway();

        Showing stop;
        ASSERT_TRUE(open(stop)) << "pair " << pair << ": the panel did not open for the stop\n" << log;
        stopPressed = std::chrono::steady_clock::now();
        ASSERT_TRUE(press(stop)) << "pair " << pair << ": no record button on the panel at " << shown(stop.atPress);
        check(stop, pair, "stop");
        const bool stopped = meetingsAre(std::size_t(pair + 1), 0);
        EXPECT_TRUE(stopped) << "pair " << pair << ": the stop pressed in the panel was not taken";
        if (!stopped) break;
        ++taken;
        putAway();
    }
    // A click on the icon while the panel is open closes it, and it stays closed.
    Showing last;
    ASSERT_TRUE(open(last)) << "the panel did not open\n" << log;
    desktop.click(icon->center());
    EXPECT_TRUE(programtest::waitFor(parlora, log, [&] { return !desktop.panel(pid); }, 10s)) << "the icon did not close it";
    bool reopened = false;
    QElapsedTimer closed;
    closed.start();
    while (closed.elapsed() < 500 && !reopened) {
        reopened = desktop.panel(pid).has_value();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(reopened) << "the click on the icon that closed the panel opened it again";

    std::cout << taken << " of " << pairs << " start/stop pairs taken in " << clock.elapsed() / 1000.0 << " s; the panel "
              << "moved or changed its size while shown " << moved << " times\n";
    for (const std::string& fault : faults) ADD_FAILURE() << fault;

    // Every press names its road and what it did.
    const auto lines = [&](const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    };
    if (taken == pairs) {
        EXPECT_EQ(lines("Press: tray panel, Aufnahme starten: starts a recording"), std::size_t(startsInThePanel)) << log;
        EXPECT_EQ(lines("Press: hot key Strg+Umschalt+R, Aufnahme starten / stoppen: starts a recording"), std::size_t(pairs - startsInThePanel)) << log;
        EXPECT_EQ(lines("Press: tray panel, Aufnahme beenden: stops the recording"), std::size_t(pairs)) << log;
    }

    programtest::signal(parlora, SIGTERM);
    ASSERT_TRUE(parlora.waitForFinished(30000));
    log += QString::fromUtf8(parlora.readAllStandardError()).toStdString();
    EXPECT_EQ(log.find("QML"), std::string::npos) << "QML warnings:\n" << log;
}

} // namespace
