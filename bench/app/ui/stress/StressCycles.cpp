#include "bench/app/ui/stress/StressCycles.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QStyleHints>
#include <QTest>

#include <cstdio>

#include "app/services/recording/AudioCaptureService.h"
#include "app/services/speech/StreamingTranscriber.h"
#include "app/shell/MeetingListViewModel.h"
#include "bench/ProcessMemory.h"
#include "bench/app/ui/stress/StressProgram.h"
#include "tests/support/Xvfb.h"

namespace parlora::stress {
namespace {

QQuickItem* itemIn(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = itemIn(child, name))
            return found;
    return nullptr;
}

QQuickItem* itemIn(QQuickWindow& window, const QString& name)
{
    return itemIn(window.contentItem(), name);
}

double residentMegabytes()
{
    return double(benchsupport::statusKilobytes("VmRSS:")) / 1024.0;
}

// The bound of every wait: a loaded 2-core machine starts a recording within seconds.
constexpr int startBoundMs = 30000;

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

StressCycles::StressCycles(StressProgram& program, std::string display) : program_(program), display_(std::move(display))
{
    countGraphs(program_.tray().window(), panelShows_);
    clock_.start();
}

void StressCycles::countGraphs(QQuickWindow* window, std::atomic<int>& count)
{
    if (!window || window->property("stressCounted").toBool())
        return;
    window->setProperty("stressCounted", true);
    // Emitted on the render thread each time the window's graphics are (re)initialized.
    QObject::connect(window, &QQuickWindow::sceneGraphInitialized, window, [&count] { ++count; }, Qt::DirectConnection);
}

bool StressCycles::prepare()
{
    QQuickWindow& window = program_.mainWindow();
    program_.app().launch();
    if (!QTest::qWaitFor([&] { return program_.app().servicesAreSetUp(); }, 60000)) {
        std::printf("the program's services did not come up\n");
        return false;
    }
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 20000))
        return false;
    // The meetings section, where the record button and a meeting's detail are.
    click(window, itemIn(window, QStringLiteral("sidebar-meetings")));
    return QTest::qWaitFor([&] {
        QQuickItem* button = itemIn(window, QStringLiteral("heroRecordButton"));
        return button && button->isVisible();
    }, 10000);
}

bool StressCycles::recording() const
{
    return program_.rootViewModel().isRecording() || program_.panelViewModel().isRecording();
}

std::optional<Uuid> StressCycles::currentMeeting() const
{
    if (program_.rootViewModel().isRecording())
        return program_.rootViewModel().currentMeetingID();
    return program_.panelViewModel().currentMeetingID();
}

bool StressCycles::busy(const Uuid& meeting) const
{
    return program_.rootViewModel().isBusy(meeting) || program_.panelViewModel().isBusy(meeting);
}

int StressCycles::liveLines() const
{
    for (MeetingListViewModel* model : {&program_.rootViewModel(), &program_.panelViewModel()})
        if (model->isRecording() && model->liveTranscriber())
            return int(model->liveTranscriber()->partialSegments().size());
    return -1;
}

void StressCycles::click(QQuickWindow& window, QQuickItem* target)
{
    if (!target || !target->isVisible()) {
        std::printf("  no visible %s to click\n", target ? qPrintable(target->objectName()) : "item");
        return;
    }
    // A person's second click on a spot comes after the double-click time, as a click of its own.
    const int doubleClickTime = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    if (lastClick_.isValid() && lastClick_.elapsed() <= doubleClickTime)
        QTest::qWait(int(doubleClickTime + 50 - lastClick_.elapsed()));
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    const QPoint at = window.mapToGlobal(centre.toPoint());
    testsupport::xdotool(display_, "mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
    lastClick_.start();
}

bool StressCycles::openTray()
{
    ui::TrayPanel& tray = program_.tray();
    if (tray.window()->isVisible())
        return true;
    // As a click on the icon in a bottom bar's tray opens it.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    tray.toggle(QRect(screen.right() - 30, screen.bottom() - 22, 22, 22), QPoint(-1, -1));
    return QTest::qWaitForWindowExposed(tray.window(), 10000);
}

bool StressCycles::closeTray()
{
    ui::TrayPanel& tray = program_.tray();
    if (tray.window()->isVisible())
        tray.toggle(QRect(), QPoint(-1, -1));
    return QTest::qWaitFor([&] { return !tray.window()->isVisible(); }, 5000);
}

void StressCycles::press(Road road)
{
    switch (road) {
    case Road::window:
        program_.mainWindow().raise();
        click(program_.mainWindow(), itemIn(program_.mainWindow(), QStringLiteral("heroRecordButton")));
        break;
    case Road::tray:
        if (openTray()) {
            // Seen for a moment before the press, as a person reads the item first.
            QTest::qWait(1200);
            click(*program_.tray().window(), itemIn(*program_.tray().window(), QStringLiteral("trayRecordToggle")));
            QTest::qWait(300);
        }
        closeTray();
        break;
    case Road::hotKey:
        testsupport::xdotool(display_, "key ctrl+shift+r");
        break;
    }
}

void StressCycles::recordFor(double seconds)
{
    const qint64 end = clock_.elapsed() + qint64(seconds * 1000);
    const qint64 panelAt = clock_.elapsed() + qint64(seconds * 500);
    bool panelShown = false;
    while (clock_.elapsed() < end && recording()) {
        if (!panelShown && clock_.elapsed() >= panelAt) {
            panelShown = true;
            if (openTray())
                QTest::qWait(700);
            closeTray();
        }
        QTest::qWait(100);
    }
}

int StressCycles::runCycles(const StressPlan& plan)
{
    const Road roads[] = {Road::window, Road::tray, Road::hotKey};
    std::uniform_real_distribution<double> length(plan.minSeconds, plan.maxSeconds);
    // The same lengths for the same cycles, also in a run that goes on after a crash.
    for (int skipped = 1; skipped < plan.firstCycle; ++skipped)
        length(lengths_);
    std::optional<Uuid> before;
    int failures = 0;
    for (int cycle = plan.firstCycle; cycle <= plan.cycles; ++cycle) {
        const Road startRoad = roads[(cycle - 1) % 3];
        const Road stopRoad = roads[cycle % 3];
        const double seconds = length(lengths_);
        // The meeting before open in the detail, as a person looks at what was just recorded.
        if (before)
            program_.app().openMeeting(QString::fromStdString(before->uuidString()));
        QTest::qWait(1200);
        const bool beforeBusy = before && busy(*before);
        press(startRoad);
        if (!QTest::qWaitFor([&] { return recording(); }, startBoundMs)) {
            std::printf("cycle %d/%d start=%s: no recording started\n", cycle, plan.cycles, nameOf(startRoad));
            std::fflush(stdout);
            ++failures;
            continue;
        }
        const std::optional<Uuid> meeting = currentMeeting();
        recordFor(seconds);
        const int lines = liveLines();
        const double recorded = program_.rootViewModel().isRecording()
                                    ? program_.rootViewModel().captureService()->elapsed()
                                    : program_.panelViewModel().captureService()->elapsed();
        press(stopRoad);
        const bool stopped = QTest::qWaitFor([&] { return !recording(); }, startBoundMs);
        if (!stopped)
            ++failures;
        std::printf("cycle %d/%d start=%s stop=%s length=%.1fs recorded=%.1fs liveLines=%d beforeBusyAtStart=%s "
                    "stopped=%s rssMB=%.1f panelGraphs=%d t=%llds\n",
                    cycle, plan.cycles, nameOf(startRoad), nameOf(stopRoad), seconds, recorded, lines,
                    beforeBusy ? "yes" : "no", stopped ? "yes" : "NO", residentMegabytes(), panelShows_.load(),
                    static_cast<long long>(clock_.elapsed() / 1000));
        std::fflush(stdout);
        if (!stopped) {
            // Ends it on the hot key's road so the next cycle starts from rest.
            program_.app().toggleRecording();
            if (!QTest::qWaitFor([&] { return !recording(); }, startBoundMs))
                std::printf("  the recording of cycle %d does not stop\n", cycle);
        }
        before = meeting;
    }
    return failures;
}

bool StressCycles::runPanelOpenings(int count)
{
    ui::FloatingPanels& floating = program_.floatingPanels();
    MeetingListViewModel& viewModel = program_.rootViewModel();
    const Uuid meeting = Uuid::random();
    const auto report = [&](int opening) {
        std::printf("panel openings=%d rssMB=%.1f panelGraphs=%d floatingGraphs=%d\n", opening, residentMegabytes(),
                    panelShows_.load(), floatingShows_.load());
        std::fflush(stdout);
    };
    report(0);
    for (int opening = 1; opening <= count; ++opening) {
        if (!openTray()) {
            std::printf("panel opening %d: the panel did not open\n", opening);
            return false;
        }
        // A frame or two drawn, as a person glances at the panel.
        QTest::qWait(150);
        if (!closeTray()) {
            std::printf("panel opening %d: the panel did not close\n", opening);
            return false;
        }
        // The floating panels as a recording's start shows them and its stop closes them.
        floating.showRecorder(viewModel);
        floating.showAgentOverlay(viewModel, meeting);
        countGraphs(floating.recorder(), floatingShows_);
        countGraphs(floating.overlay(), floatingShows_);
        if (!floating.recorder() || !QTest::qWaitForWindowExposed(floating.recorder(), 10000) || !floating.overlay() ||
            !QTest::qWaitForWindowExposed(floating.overlay(), 10000)) {
            std::printf("panel opening %d: the floating panels did not open\n", opening);
            return false;
        }
        QTest::qWait(150);
        floating.closeRecorder();
        floating.closeAgentOverlay();
        QTest::qWait(50);
        if (opening % 20 == 0)
            report(opening);
    }
    return true;
}

} // namespace parlora::stress
