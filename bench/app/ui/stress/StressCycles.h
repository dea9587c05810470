#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <QElapsedTimer>

#include <atomic>

namespace parlora::stress {

class StressProgram;

// The roads a person starts and stops a recording on.
enum class Road { window, tray, hotKey };
const char* nameOf(Road road);

// What one run does: start/stop cycles covering every pair of roads in turn.
struct StressPlan {
    int cycles = 300;
    double minSeconds = 10; // a recording's length
    double maxSeconds = 20;
    double minGapSeconds = 2; // from a stop to the next start
    double maxGapSeconds = 4;
    unsigned seed = 20261215;
};

// A rectangle on the screen, in pixels.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Drives the program as a person does, from outside and through the X server only: clicks on the
// main window's record button and on the meeting just recorded, on the tray icon in the tray host
// and the tray panel's item, Ctrl+Shift+R. What the program did it reads from its meeting files.
// Each cycle: the meeting before opened in the detail (still being processed, mostly), a start on
// one road, the tray's panel opened once while it records, a stop on the next road, 2-4 s, and so
// on; cycle n takes start road n mod 3 and stop road (n / 3) mod 3, so every nine cycles cover the
// nine pairs. A death of the program (by any signal, or an exit) or a wait of more than 60 s fails
// the cycle; the program is started again for the next one. One line per cycle on standard output
// and in `cycles.log`.
// Thread rule: one thread.
class StressCycles {
public:
    StressCycles(StressProgram& program, std::string display, std::filesystem::path home, std::filesystem::path outputFolder);

    // Runs the plan; the number of cycles that failed. Ends after the cycle under way once
    // `stopRequested` is set (from a signal handler).
    int run(const StressPlan& plan, const std::atomic<bool>& stopRequested);
    int cyclesDone() const { return cyclesDone_; }
    int deaths() const { return deaths_; }
    int hangs() const { return hangs_; }
    int startsWhileProcessing() const { return startsWhileProcessing_; }

private:
    // (Re)starts the program and brings its main window to the meetings section; false when it did
    // not come up (the reason is printed).
    bool launch();
    std::optional<ScreenRect> mainWindow() const;
    std::optional<ScreenRect> trayPanel() const;
    std::optional<ScreenRect> trayIcon() const;
    void clickAt(int x, int y);
    void clickInMainWindow(int x, int y);
    bool openTrayPanel();
    void closeTrayPanel();
    void press(Road road, bool starting);
    // The meeting being recorded; empty when none is.
    std::string recordingMeeting() const;
    std::string statusOf(const std::string& meeting) const;
    // Waits up to 60 s for `done` while the program lives; "" when it came, else "died" or "hang".
    template <typename Done>
    std::string waitFor(Done done, double seconds = 60);
    // The program died or hung in `phase` of `cycle`: tells it, keeps its evidence and starts it again.
    void fail(int cycle, const std::string& phase, const std::string& outcome);
    void say(const std::string& line);

    StressProgram& program_;
    std::string display_;
    std::filesystem::path home_;
    std::filesystem::path out_;
    std::ofstream log_;
    std::mt19937 random_;
    QElapsedTimer clock_;
    QElapsedTimer lastClick_;
    int starts_ = 0;
    int cyclesDone_ = 0;
    int deaths_ = 0;
    int hangs_ = 0;
    int startsWhileProcessing_ = 0;
};

} // namespace parlora::stress
