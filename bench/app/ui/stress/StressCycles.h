#pragma once

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <optional>
#include <random>
#include <string>

#include "app/model/Uuid.h"

class QQuickItem;
class QQuickWindow;

namespace parlora::stress {

class StressProgram;

// The roads a person starts and stops a recording on.
enum class Road { window, tray, hotKey };
const char* nameOf(Road road);

// What one run does in the program: start/stop cycles, or openings of the tray's panel.
struct StressPlan {
    int cycles = 200;
    int firstCycle = 1; // a run that goes on after a crash starts later
    double minSeconds = 10;
    double maxSeconds = 20;
    int panelOpenings = 0;
};

// Drives the program as a person does, through the X server: clicks on the window's record button
// and the tray panel's item, Ctrl+Shift+R, with the meeting before open in the main window and
// still being processed. Prints one line per cycle (or per 20 panel openings) to standard output.
// Thread rule: the UI thread; every wait runs its event loop.
class StressCycles {
public:
    StressCycles(StressProgram& program, std::string display);

    // False when the program did not come up to its first start.
    bool prepare();
    // Each cycle's start and stop; the number of cycles whose recording did not start or stop.
    int runCycles(const StressPlan& plan);
    // Opens and closes the tray's panel `count` times, and the floating panels of a recording as
    // often; false when one did not open.
    bool runPanelOpenings(int count);

private:
    bool recording() const;
    std::optional<Uuid> currentMeeting() const;
    bool busy(const Uuid& meeting) const;
    int liveLines() const;
    void press(Road road);
    bool openTray();
    bool closeTray();
    void click(QQuickWindow& window, QQuickItem* target);
    // Waits for `seconds` while the recording runs, opening the tray's panel once on the way.
    void recordFor(double seconds);

    StressProgram& program_;
    std::string display_;
    QElapsedTimer lastClick_;
    QElapsedTimer clock_;
    std::mt19937 lengths_{20261215};
    // Counts the scene graphs `window` makes from now on into `count`, once per window.
    static void countGraphs(QQuickWindow* window, std::atomic<int>& count);

    std::atomic<int> floatingShows_{0}; // the floating panels' scene graphs made so far
    std::atomic<int> panelShows_{0}; // the panel window's scene graphs made so far (on its render thread)
};

} // namespace parlora::stress
