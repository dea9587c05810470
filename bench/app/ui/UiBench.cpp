// Frame times of the main window's meetings section on the software renderer, with 5,000 meetings
// beside an empty list: opening the window, scrolling the list one step, and typing one search
// letter (which re-filters and re-groups). The target is one 16 ms frame each.
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "app/ui/main/MeetingGroups.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

using namespace parlora::screens;

namespace {

const QString window = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 1200; height: 760
    RootView { id: root; anchors.fill: parent; viewModel: window.viewModel; services: window.services
               Component.onCompleted: root.section = Sections.Meetings }
}
)");

// One fixture root per list size, built once: storing and loading 5,000 meeting files takes a while.
FixtureApp& appWith(int meetings)
{
    static std::map<int, std::unique_ptr<FixtureApp>> apps;
    auto& app = apps[meetings];
    if (!app)
        app = std::make_unique<FixtureApp>(UiFixtures::manyMeetings(meetings));
    return *app;
}

void BM_OpenMeetingsSection(benchmark::State& state)
{
    FixtureApp& app = appWith(int(state.range(0)));
    for (auto _ : state) {
        QmlScene scene;
        if (!scene.load(window, app.rootProperties())) {
            state.SkipWithError("the window did not load");
            return;
        }
        benchmark::DoNotOptimize(scene.grab());
    }
}

void BM_ScrollOneStep(benchmark::State& state)
{
    FixtureApp& app = appWith(int(state.range(0)));
    QmlScene scene;
    if (!scene.load(window, app.rootProperties())) {
        state.SkipWithError("the window did not load");
        return;
    }
    QObject* list = scene.find(QStringLiteral("meetingList"));
    const double top = list->property("originY").toDouble() - list->property("topMargin").toDouble();
    double y = top;
    for (auto _ : state) {
        const double end = list->property("contentHeight").toDouble() - list->property("height").toDouble();
        y = y + 120 > end ? top : y + 120; // about two rows a frame, then from the top again
        list->setProperty("contentY", y);
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(scene.grab());
    }
}

void BM_TypeOneSearchLetter(benchmark::State& state)
{
    FixtureApp& app = appWith(int(state.range(0)));
    QmlScene scene;
    if (!scene.load(window, app.rootProperties())) {
        state.SkipWithError("the window did not load");
        return;
    }
    QObject* field = scene.find(QStringLiteral("meetingSearchField"));
    bool typed = false;
    for (auto _ : state) {
        typed = !typed;
        field->setProperty("text", typed ? QStringLiteral("e") : QString()); // a letter, then removed again
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(scene.grab());
    }
}

// The rules alone, without drawing: filtering and grouping the list for one search letter.
void BM_FilterAndGroupOnly(benchmark::State& state)
{
    const auto meetings = UiFixtures::manyMeetings(int(state.range(0)));
    bool typed = false;
    for (auto _ : state) {
        typed = !typed;
        benchmark::DoNotOptimize(parlora::ui::MeetingGroups::group(meetings, typed ? QStringLiteral("e") : QString(), UiFixtures::now()));
    }
}

BENCHMARK(BM_FilterAndGroupOnly)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenMeetingsSection)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScrollOneStep)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeOneSearchLetter)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    UiFixtures::setUpProcess();
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
