#include "bench/app/ui/stress/StressCycles.h"

#include <QThread>

#include <cstdio>
#include <sstream>
#include <vector>

#include "bench/app/ui/stress/StressProgram.h"
#include "tests/app/ProgramFolders.h"
#include "tests/support/Xvfb.h"

namespace parlora::stress {
namespace {

namespace fs = std::filesystem;

// Where a person clicks, from the top left corner of the window's content (the main window at any
// size; the panel's item depends on whether a recording runs, which adds a line above it).
struct Spot {
    int x, y;
};
// A person's hands are not tied to the screen's objects: these are measured on the screens as drawn
// (no message banner above the meetings), and every press is checked by what it did.
constexpr Spot meetingsSection{46, 198};
constexpr Spot recordButton{232, 129};
constexpr Spot newestMeeting{220, 230};
constexpr Spot panelItemIdle{139, 73};
constexpr Spot panelItemRecording{139, 105}; // below the line of the running recording

// Longer than the double-click time: a person's second click on a spot is a click of its own.
constexpr int clickSpacingMs = 500;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The windows `search` finds (xdotool's search arguments), with their places on the screen: the
// content's own corner as xwininfo tells it (xdotool's adds the window manager's frame again).
std::vector<ScreenRect> windowsFound(const std::string& display, const std::string& search)
{
    std::vector<ScreenRect> found;
    for (const std::string& id : linesOf(testsupport::xdotool(display, "search " + search))) {
        ScreenRect r;
        for (const std::string& line : linesOf(shellOutput("DISPLAY=" + display + " xwininfo -id " + id))) {
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            const std::string key = line.substr(0, colon);
            const int value = std::atoi(line.c_str() + colon + 1);
            if (key.find("Absolute upper-left X") != std::string::npos) r.x = value;
            if (key.find("Absolute upper-left Y") != std::string::npos) r.y = value;
            if (key == "  Width") r.width = value;
            if (key == "  Height") r.height = value;
        }
        if (r.width > 0 && r.height > 0)
            found.push_back(r);
    }
    return found;
}

void sleepMs(int ms)
{
    QThread::msleep(ulong(ms));
}

} // namespace

const char* nameOf(Road road)
{
    switch (road) {
    case Road::window: return "window";
    case Road::tray: return "tray";
    case Road::hotKey: return "hotkey";
    }
    return "?";
}

StressCycles::StressCycles(StressProgram& program, std::string display, fs::path home, fs::path outputFolder)
    : program_(program), display_(std::move(display)), home_(std::move(home)), out_(std::move(outputFolder)),
      log_(out_ / "cycles.log", std::ios::app)
{
    clock_.start();
}

void StressCycles::say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    log_ << line << '\n' << std::flush;
}

// The main window and the tray's panel bear the same name; the panel is much smaller.
std::optional<ScreenRect> StressCycles::mainWindow() const
{
    for (const ScreenRect& r : windowsFound(display_, "--onlyvisible --name '^Parlora$'"))
        if (r.width >= 900)
            return r;
    return std::nullopt;
}

std::optional<ScreenRect> StressCycles::trayPanel() const
{
    for (const ScreenRect& r : windowsFound(display_, "--onlyvisible --name '^Parlora$'"))
        if (r.width < 900)
            return r;
    return std::nullopt;
}

std::optional<ScreenRect> StressCycles::trayIcon() const
{
    // The tray host's bar holds the program's icon alone: its middle is the icon.
    const auto bars = windowsFound(display_, "--onlyvisible --class trayer");
    if (bars.empty())
        return std::nullopt;
    return bars.front();
}

void StressCycles::clickAt(int x, int y)
{
    if (lastClick_.isValid() && lastClick_.elapsed() < clickSpacingMs)
        sleepMs(int(clickSpacingMs - lastClick_.elapsed()));
    testsupport::xdotool(display_, "mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    lastClick_.start();
}

void StressCycles::clickInMainWindow(int x, int y)
{
    if (const auto window = mainWindow())
        clickAt(window->x + x, window->y + y);
    else
        say("  the main window is not on the screen");
}

bool StressCycles::openTrayPanel()
{
    if (trayPanel())
        return true;
    const auto icon = trayIcon();
    if (!icon) {
        say("  no tray host on the screen");
        return false;
    }
    clickAt(icon->x + icon->width / 2, icon->y + icon->height / 2);
    if (waitFor([&] { return trayPanel().has_value(); }, 10).empty())
        return true;
    say("  the tray's panel did not open on a click on the tray icon");
    return false;
}

void StressCycles::closeTrayPanel()
{
    if (!trayPanel())
        return;
    testsupport::xdotool(display_, "key Escape");
    waitFor([&] { return !trayPanel().has_value(); }, 10);
}

void StressCycles::press(Road road, bool starting)
{
    switch (road) {
    case Road::window:
        clickInMainWindow(recordButton.x, recordButton.y);
        break;
    case Road::tray:
        if (openTrayPanel()) {
            // Seen for a moment before the press, as a person reads the item first.
            sleepMs(1000);
            if (const auto panel = trayPanel()) {
                const Spot item = starting ? panelItemIdle : panelItemRecording;
                clickAt(panel->x + item.x, panel->y + item.y);
            }
            sleepMs(300);
        }
        closeTrayPanel();
        break;
    case Road::hotKey:
        testsupport::xdotool(display_, "key ctrl+shift+r");
        break;
    }
}

std::string StressCycles::recordingMeeting() const
{
    for (const auto& meeting : programtest::meetings(home_))
        if (meeting.value("status", "") == "recording")
            return meeting.value("id", "");
    return {};
}

std::string StressCycles::statusOf(const std::string& id) const
{
    for (const auto& meeting : programtest::meetings(home_))
        if (meeting.value("id", "") == id)
            return meeting.value("status", "");
    return {};
}

template <typename Done>
std::string StressCycles::waitFor(Done done, double seconds)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < qint64(seconds * 1000)) {
        if (!program_.running())
            return "died";
        if (done())
            return {};
        sleepMs(100);
    }
    return program_.running() ? "hang" : "died";
}

bool StressCycles::launch()
{
    ++starts_;
    if (!program_.start(starts_))
        return false;
    if (const std::string outcome = waitFor([&] { return mainWindow().has_value(); }, 120); !outcome.empty()) {
        say("the program's main window did not come up (" + outcome + "); see " + program_.outputFile().string());
        return false;
    }
    // A recording cut off by a death is finished (or failed) by the start; the meetings section
    // holds the record button and the meetings.
    if (!waitFor([&] { return recordingMeeting().empty(); }, 120).empty()) {
        say("a recording is still open after the start");
        return false;
    }
    sleepMs(1500);
    clickInMainWindow(meetingsSection.x, meetingsSection.y);
    sleepMs(1000);
    return true;
}

void StressCycles::fail(int cycle, const std::string& phase, const std::string& outcome)
{
    // The screen as it was, to tell a press that missed from a program that did not answer.
    shellOutput("DISPLAY=" + display_ + " xwd -root -silent > '" + (out_ / ("screen-" + std::to_string(starts_) + ".xwd")).string() + "'");
    std::string evidence;
    if (outcome == "hang") {
        ++hangs_;
        evidence = program_.backtraceAndKill();
        say("cycle " + std::to_string(cycle) + " HANG while " + phase + ": nothing happened in 60 s; backtrace in " +
            (out_ / ("hang-" + std::to_string(starts_) + ".txt")).string());
        std::ofstream(out_ / ("hang-" + std::to_string(starts_) + ".txt")) << evidence;
        return;
    }
    ++deaths_;
    const Death death = program_.death();
    const fs::path file = out_ / ("death-" + std::to_string(starts_) + ".txt");
    std::ofstream(file) << death.how << "\n\nkernel:\n" << death.kernelLines << "\nbacktrace:\n" << death.backtrace;
    say("cycle " + std::to_string(cycle) + " DIED while " + phase + ": " + death.how + "; kernel: " +
        (death.kernelLines.empty() ? std::string("(nothing logged)") : death.kernelLines.substr(0, death.kernelLines.find('\n'))) +
        "; see " + file.string() + " and " + program_.outputFile().string());
}

int StressCycles::run(const StressPlan& plan, const std::atomic<bool>& stopRequested)
{
    random_.seed(plan.seed);
    std::uniform_real_distribution<double> length(plan.minSeconds, plan.maxSeconds);
    std::uniform_real_distribution<double> gap(plan.minGapSeconds, plan.maxGapSeconds);
    const Road roads[] = {Road::window, Road::tray, Road::hotKey};
    int failed = 0;
    std::string before; // the meeting recorded in the cycle before
    bool up = launch();
    for (int cycle = 1; cycle <= plan.cycles && !stopRequested.load(); ++cycle) {
        cyclesDone_ = cycle;
        if (!up) {
            say("the program does not come up again; the run ends");
            return failed + (plan.cycles - cycle + 1);
        }
        const Road startRoad = roads[(cycle - 1) % 3];
        const Road stopRoad = roads[((cycle - 1) / 3) % 3];
        const double seconds = length(random_);
        const double pause = gap(random_);
        const auto failCycle = [&](const std::string& phase, const std::string& outcome) {
            ++failed;
            fail(cycle, phase, outcome);
            if (program_.running())
                program_.stop();
            up = launch();
            before.clear();
        };
        QElapsedTimer stopped;
        stopped.start();
        // The meeting just recorded opened in the detail, as a person looks at it.
        if (!before.empty())
            clickInMainWindow(newestMeeting.x, newestMeeting.y);
        sleepMs(std::max(0, int(pause * 1000 - stopped.elapsed())));
        if (!program_.running()) {
            failCycle("the gap before the start", "died");
            continue;
        }
        const std::string beforeStatus = before.empty() ? "" : statusOf(before);
        const bool beforeProcessing = beforeStatus == "transcribing" || beforeStatus == "diarizing" || beforeStatus == "summarizing";
        startsWhileProcessing_ += beforeProcessing ? 1 : 0;
        QElapsedTimer cycleClock;
        cycleClock.start();
        press(startRoad, true);
        std::string meeting;
        if (const std::string outcome = waitFor([&] { return !(meeting = recordingMeeting()).empty(); }); !outcome.empty()) {
            failCycle(std::string("starting on the ") + nameOf(startRoad) + " road", outcome);
            continue;
        }
        // Recording, with the tray's panel opened once halfway, as a person glances at it.
        QElapsedTimer recording;
        recording.start();
        sleepMs(int(seconds * 500));
        if (program_.running() && openTrayPanel()) {
            sleepMs(700);
            closeTrayPanel();
        }
        sleepMs(std::max(0, int(seconds * 1000 - recording.elapsed())));
        if (!program_.running()) {
            failCycle("recording", "died");
            continue;
        }
        const double rss = program_.residentMegabytes();
        press(stopRoad, false);
        if (const std::string outcome = waitFor([&] { return statusOf(meeting) != "recording"; }); !outcome.empty()) {
            failCycle(std::string("stopping on the ") + nameOf(stopRoad) + " road", outcome);
            continue;
        }
        char line[400];
        std::snprintf(line, sizeof line,
                      "cycle %d/%d start=%s stop=%s length=%.1fs gap=%.1fs beforeProcessingAtStart=%s (%s) ok "
                      "cycleSeconds=%.1f rssMB=%.0f pid=%ld t=%llds",
                      cycle, plan.cycles, nameOf(startRoad), nameOf(stopRoad), seconds, pause, beforeProcessing ? "yes" : "no",
                      beforeStatus.empty() ? "-" : beforeStatus.c_str(), cycleClock.elapsed() / 1000.0, rss, program_.pid(),
                      static_cast<long long>(clock_.elapsed() / 1000));
        say(line);
        before = meeting;
    }
    return failed;
}

} // namespace parlora::stress
