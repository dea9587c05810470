/*
 * Brings up the private screen, sound and home folder that the stressed program runs in, and hands
 * out the environment that points the program at them. The constructor works in stages, each
 * needing the one before: X server and sound server, folders, openbox, tray host, sound feeds,
 * then settings and models. The first stage that fails leaves its reason in `problem_` and skips
 * the rest, so a caller must check that before using `environment()`.
 */
#include "bench/app/ui/stress/StressDesktop.h"

#include <QThread>

#include <vector>

#include "bench/app/ui/stress/StressModels.h"
#include "testing/Voices.h"
#include "tests/app/ProgramFolders.h"
#include "tests/support/WindowManagerRun.h"

namespace parlora::stress {
namespace {

namespace fs = std::filesystem;

// The returned function owns the samples and wraps the index: with 16000 samples, n = 16001 gives
// sample 1. `samples` must not be empty, as the size is the divisor.
std::function<float(long)> looped(std::vector<float> samples)
{
    return [s = std::move(samples)](long n) { return s[std::size_t(n) % s.size()]; };
}

// Polls `done` every half second for up to a minute, while `process` runs.
template <typename Done>
bool cameUp(testsupport::ChildProcess& process, Done done)
{
    // 120 tries of 500 ms make the minute. A process that exits ends the wait early, so false
    // means either death or timeout; the callers add `state()` to tell which.
    for (int tries = 0; tries < 120 && process.running(); ++tries) {
        if (done())
            return true;
        QThread::msleep(500);
    }
    return false;
}

} // namespace

StressDesktop::StressDesktop(const fs::path& root, const StressModels& models) : root_(root)
{
    if (!x_.available()) {
        problem_ = x_.reason();
        return;
    }
    if (!daemon_.available()) {
        problem_ = daemon_.reason();
        return;
    }
    programtest::makeFolders(root);
    const std::map<std::string, std::string> onDisplayOnly{{"DISPLAY", x_.display()}};
    windowManager_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, onDisplayOnly,
                                                                 testsupport::ChildStreams{root / "openbox.log", {}});
    QProcessEnvironment onDisplay = QProcessEnvironment::systemEnvironment();
    onDisplay.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x_.display()));
    if (!cameUp(*windowManager_, [&] { return testsupport::windowManagerNamedItself(onDisplay); })) {
        problem_ = "openbox did not start: " + windowManager_->state();
        return;
    }
    // A bar along the bottom edge holding the tray icons, as a desktop's panel does.
    trayHost_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                                 "--SetDockType", "true", "--expand", "true"},
        onDisplayOnly, testsupport::ChildStreams{root / "trayer.log", {}});
    if (!cameUp(*trayHost_, [&] { return !testsupport::xdotool(x_.display(), "search --class trayer").empty(); })) {
        problem_ = "the tray host (trayer) did not start: " + trayHost_->state();
        return;
    }
    microphone_.emplace("micfeed", looped(testsupport::voice(150, 1)));
    speakers_.emplace("speakers", looped(testsupport::voice(900, 1)));

    programtest::writeSettings(root, {{"hasOnboarded", true}, {"disableDisclosureReminder", true}, {"detectMeetingApps", false}});
    models.placeInto(root);
}

StressDesktop::~StressDesktop()
{
    // Ends things in the reverse order of their start. The X server is a member, so it outlives
    // this body and its clients go first.
    microphone_.reset();
    speakers_.reset();
    // Null when the constructor returned early.
    if (trayHost_)
        trayHost_->stop();
    if (windowManager_)
        windowManager_->stop();
}

QProcessEnvironment StressDesktop::environment() const
{
    QProcessEnvironment env = programtest::homeEnvironment(root_);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x_.display()));
    // Read from this process and inserted after `homeEnvironment`, so it replaces any value set
    // there.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("XDG_RUNTIME_DIR")); // the sound server's
    // Which render loop Qt chose and which GL renderer each new graphics context got.
    env.insert(QStringLiteral("QSG_INFO"), QStringLiteral("1"));
    return env;
}

} // namespace parlora::stress
