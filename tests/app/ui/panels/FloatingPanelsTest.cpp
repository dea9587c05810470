#include <QPointer>
#include <QRegularExpression>
#include <QQuickItem>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "app/model/SerialWriter.h"
#include "app/model/AppSettings.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/kit/Format.h"
#include "app/ui/panels/FloatingPanels.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/ChildProcess.h"
#include "testing/FuseHangingFolder.h"
#include "testing/PulseAudioDaemon.h"
#include "testing/TempDir.h"
#include "tests/app/ui/FocusDrawn.h"
#include "tests/support/SystemLogLines.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/WindowManagerRun.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// Clicks the middle of the item where the window lays it out: a layout still pending is done first.
void click(QQuickWindow* window, const QString& name)
{
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window)) << name.toStdString();
    QQuickItem* target = QmlScene::itemIn(window, name);
    ASSERT_NE(target, nullptr) << name.toStdString();
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// One key event per character, as the screens' scene types.
void typeInto(QQuickWindow* window, const QString& text)
{
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
    }
}

QString textOf(QQuickWindow* window, const QString& name)
{
    QQuickItem* item = QmlScene::itemIn(window, name);
    return item ? item->property("text").toString() : QStringLiteral("<none: %1>").arg(name);
}

TEST(FloatingPanelsTest, PanelsSitAtTheTopRightOfTheAvailableArea)
{
    struct Case {
        const char* name;
        QRect available;
        QPoint recorder, overlay;
    };
    const Case cases[] = {
        {"one screen under a top bar", QRect(0, 27, 1920, 1053), QPoint(1624, 43), QPoint(1560, 187)},
        {"second screen left of the first, dock on the left", QRect(-1280, 0, 1280, 1024).adjusted(64, 0, 0, 0),
         QPoint(-296, 16), QPoint(-360, 160)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FloatingPanels::recorderOrigin(c.available), c.recorder);
        EXPECT_EQ(FloatingPanels::overlayOrigin(c.available), c.overlay);
        // The recorder's top-right corner is 16 in from the area's; the overlay starts 14 below the recorder.
        EXPECT_EQ(c.recorder.x() + FloatingPanels::recorderSize.width(), c.available.x() + c.available.width() - 16);
        EXPECT_EQ(c.overlay.y() - (c.recorder.y() + FloatingPanels::recorderSize.height()), 14);
    }
}

TEST(FloatingPanelsTest, PanelsMoveClearOfTheActiveWindowsTitleBarWhereTheAreaAllows)
{
    const QRect available(0, 30, 1600, 970); // under a 30-pixel top bar
    const QRect group = QRect(FloatingPanels::recorderOrigin(available), FloatingPanels::recorderSize)
                            .united(QRect(FloatingPanels::overlayOrigin(available), FloatingPanels::overlaySize));
    struct Case {
        const char* name;
        QRect titleBar;
        QRect area;
        int shift;
    };
    const Case cases[] = {
        {"a maximised window: below its title bar", QRect(0, 30, 1600, 24), available, 54 + 8 - 46},
        {"a window on the left half: nothing to do", QRect(0, 30, 800, 24), available, 0},
        {"a window lower down, across the overlay: below it", QRect(900, 300, 700, 24), available, 324 + 8 - 46},
        // Across the overlay's foot, low on the screen: below would leave the area, above fits.
        {"a title bar across the overlay's foot: above it", QRect(900, 565, 700, 24), available, 565 - 8 - 1 - 569},
        // Neither fits: the panels stay where they are.
        {"no room either way", QRect(900, 300, 700, 24), QRect(0, 30, 1600, 560), 0},
        {"no title bar known", QRect(), available, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect g = c.area == available ? group
                                            : QRect(FloatingPanels::recorderOrigin(c.area), FloatingPanels::recorderSize)
                                                  .united(QRect(FloatingPanels::overlayOrigin(c.area), FloatingPanels::overlaySize));
        const int shift = FloatingPanels::clearingShift(g, c.titleBar, c.area);
        EXPECT_EQ(shift, c.shift);
        if (shift != 0) {
            EXPECT_FALSE(g.translated(0, shift).intersects(c.titleBar));
            EXPECT_TRUE(c.area.contains(g.translated(0, shift)));
        }
    }
}

TEST(FloatingPanelsTest, ElapsedTimeAndMeterFill)
{
    const std::pair<double, const char*> times[] = {{0, "00:00"},       {59, "00:59"},       {59.99, "00:59"},
                                                    {3599, "59:59"},    {3599.9, "59:59"},   {3600, "1:00:00"},
                                                    {36000, "10:00:00"}, {360000, "100:00:00"}};
    for (const auto& [seconds, text] : times)
        EXPECT_EQ(Format::elapsed(seconds), QString::fromLatin1(text)) << seconds;
    const std::pair<float, double> fills[] = {{0.f, 0.0}, {0.5f, 0.7}, {0.72f, 1.0}, {1.f, 1.0}};
    for (const auto& [level, fill] : fills)
        EXPECT_NEAR(Format::levelFraction(level), fill, 1e-6) << level;
}

// The panels of a fixture root whose recording clock is set by hand.
class FloatingPanelsWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = std::make_unique<FixtureApp>(UiFixtures::meetings());
        ASSERT_TRUE(host.load(QStringLiteral("import QtQuick\nWindow { width: 10; height: 10 }")));
        panels = std::make_unique<FloatingPanels>(host.engine());
        app->services().setPanels(panels.get());
    }
    void TearDown() override
    {
        app->services().setPanels(nullptr);
        panels.reset();
        EXPECT_TRUE(host.warnings().isEmpty()) << host.warnings().join('\n').toStdString();
    }
    MeetingListViewModel& vm() { return app->viewModel(); }
    void startRecording()
    {
        vm().startRecordingTitled(QStringLiteral("Jour fixe"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return vm().isRecording() && panels->recorder() && panels->overlay(); }, 5000));
    }
    // Stops the recording and waits until its panels are closed and their windows hidden. The
    // fixture root has no speech model: the processing that follows fails and says so, which is no
    // warning of the panels.
    void stopRecording()
    {
        const QPointer<QQuickWindow> recorder = panels->recorder(), overlay = panels->overlay();
        vm().stopRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return !vm().isRecording() && !panels->recorder() && !panels->overlay() && !(recorder && recorder->isVisible()) &&
                   !(overlay && overlay->isVisible());
        }, 5000));
        host.clearWarnings();
    }
    const Meeting& recorded() { return *vm().findMeeting(*vm().currentMeetingID()); }

    std::unique_ptr<FixtureApp> app;
    QmlScene host; // the engine the program builds the panels with
    std::unique_ptr<FloatingPanels> panels;
};

TEST_F(FloatingPanelsWindowTest, StartOpensBothPanelsOnceAndStopClosesThem)
{
    EXPECT_EQ(panels->recorder(), nullptr);
    startRecording();
    QQuickWindow* recorder = panels->recorder();
    QQuickWindow* overlay = panels->overlay();
    ASSERT_NE(recorder, nullptr);
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(recorder->isVisible());
    EXPECT_TRUE(overlay->isVisible());
    for (QQuickWindow* w : {recorder, overlay}) {
        EXPECT_TRUE(w->flags().testFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint));
    }
    EXPECT_FALSE(recorder->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) << "a click could never give the recorder the focus";
    EXPECT_FALSE(overlay->flags().testFlag(Qt::WindowDoesNotAcceptFocus)); // its question field takes typing
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(recorder->position(), FloatingPanels::recorderOrigin(available));
    EXPECT_EQ(overlay->position(), FloatingPanels::overlayOrigin(available));
    EXPECT_EQ(recorder->size(), FloatingPanels::recorderSize);
    EXPECT_EQ(overlay->size(), FloatingPanels::overlaySize);

    // A second show changes nothing: same window, kept where the user moved it, first meeting kept.
    recorder->setPosition(100, 100);
    panels->showRecorder(vm());
    panels->showAgentOverlay(vm(), Uuid::random());
    EXPECT_EQ(panels->recorder(), recorder);
    EXPECT_EQ(panels->overlay(), overlay);
    EXPECT_EQ(recorder->position(), QPoint(100, 100));
    EXPECT_EQ(overlay->property("meetingID").toString(), QString::fromStdString(recorded().id.uuidString()));

    // The overlay's close button closes the overlay alone; the recording goes on.
    click(overlay, QStringLiteral("overlayClose"));
    EXPECT_EQ(panels->overlay(), nullptr);
    EXPECT_EQ(panels->recorder(), recorder);
    EXPECT_TRUE(vm().isRecording());

    // Stop from the recorder closes the rest; closing a closed panel does nothing.
    testsupport::SystemLogLines log;
    const std::string title = recorded().title;
    click(recorder, QStringLiteral("stopButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm().isRecording(); }, 5000));
    EXPECT_EQ(log.holding("Press: "),
              std::vector<std::string>{"Press: floating panel, Stop: stops the recording „" + title + "“"});
    EXPECT_EQ(panels->recorder(), nullptr);
    EXPECT_EQ(panels->overlay(), nullptr);
    panels->closeRecorder();

    // The next recording opens both again at their first places.
    startRecording();
    ASSERT_NE(panels->recorder(), nullptr);
    ASSERT_NE(panels->overlay(), nullptr);
    EXPECT_EQ(panels->recorder()->position(), FloatingPanels::recorderOrigin(available));
    stopRecording();
}

// Both panels lie whole on the screen, also on one that has less room than they ask for (the build
// runs this test once more on a screen of 512 × 300, as 1024 × 600 is at a scale of 2).
TEST_F(FloatingPanelsWindowTest, PanelsLieWholeOnTheScreen)
{
    startRecording();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (QQuickWindow* panel : {panels->recorder(), panels->overlay()}) {
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(available.contains(panel->frameGeometry()))
            << panel->title().toStdString() << " at " << panel->x() << "," << panel->y() << " " << panel->width() << "×"
            << panel->height() << " on a room of " << available.width() << "×" << available.height();
    }
    stopRecording();
}

TEST_F(FloatingPanelsWindowTest, PanelsKeepClearOfTheMainWindowsTitleBar)
{
    // The main window fills the screen's top right, where the panels would cover its buttons.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QmlScene main;
    ASSERT_TRUE(main.load(QStringLiteral("import QtQuick\nWindow { objectName: \"main\"; width: %1; height: %2 }")
                              .arg(available.width() / 2)
                              .arg(available.height())));
    main.window()->setPosition(available.x() + available.width() / 2, available.y());
    panels->setMainWindow(main.window());
    main.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main.window()));
    const QRect titleBar = FloatingPanels::titleBarOf(*main.window());
    ASSERT_TRUE(titleBar.intersects(QRect(FloatingPanels::recorderOrigin(available), FloatingPanels::recorderSize)))
        << titleBar.x() << "," << titleBar.y() << " " << titleBar.width() << "x" << titleBar.height() << " in " << available.width()
        << "x" << available.height() << " frame " << main.window()->frameGeometry().x() << "," << main.window()->frameGeometry().y();

    startRecording();
    ASSERT_NE(panels->recorder(), nullptr);
    ASSERT_NE(panels->overlay(), nullptr);
    const QRect recorder(panels->recorder()->position(), panels->recorder()->size());
    const QRect overlay(panels->overlay()->position(), panels->overlay()->size());
    EXPECT_FALSE(recorder.intersects(titleBar));
    EXPECT_FALSE(overlay.intersects(titleBar));
    EXPECT_TRUE(available.contains(recorder));
    EXPECT_TRUE(available.contains(overlay));
    // Moved together: the right edges and the 14 between them stay.
    EXPECT_EQ(recorder.x(), FloatingPanels::recorderOrigin(available).x());
    EXPECT_EQ(overlay.top() - recorder.bottom() - 1, 14);
    stopRecording();
    panels->setMainWindow(nullptr);
}

// While the main window asks a question (its `questionShown`), the open panels are hidden, their
// views kept, and come back where they were, a drag's place too; a recording that ends meanwhile
// leaves nothing to come back, and one that starts meanwhile shows its panels once it is answered.
TEST_F(FloatingPanelsWindowTest, PanelsStepAsideWhileTheMainWindowAsks)
{
    QmlScene main;
    ASSERT_TRUE(main.load(QStringLiteral("import QtQuick\nWindow { property bool questionShown: false; width: 200; height: 100 }")));
    panels->setMainWindow(main.window());
    const auto ask = [&](bool asking) {
        main.window()->setProperty("questionShown", asking);
        host.settle(30);
    };

    startRecording();
    QQuickWindow* recorder = panels->recorder();
    QQuickWindow* overlay = panels->overlay();
    recorder->setPosition(recorder->position() - QPoint(40, 0));
    host.settle(30);
    const QPoint recorderAt = recorder->position();
    const QPoint overlayAt = overlay->position();
    ask(true);
    EXPECT_FALSE(recorder->isVisible());
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(panels->recorder(), recorder) << "the recorder counts as closed while it steps aside";
    EXPECT_EQ(panels->overlay(), overlay) << "the overlay counts as closed while it steps aside";
    EXPECT_TRUE(recorder->property("shown").toBool()) << "the recorder's view went";
    ask(false);
    EXPECT_TRUE(recorder->isVisible());
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(recorder->position(), recorderAt);
    EXPECT_EQ(overlay->position(), overlayAt);

    ask(true);
    stopRecording();
    ask(false);
    EXPECT_FALSE(recorder->isVisible()) << "the recorder of an ended recording came back";
    EXPECT_FALSE(overlay->isVisible()) << "the overlay of an ended recording came back";

    ask(true);
    startRecording();
    EXPECT_FALSE(panels->recorder()->isVisible()) << "a panel lies over the question";
    EXPECT_FALSE(panels->overlay()->isVisible()) << "a panel lies over the question";
    ask(false);
    EXPECT_TRUE(panels->recorder()->isVisible());
    EXPECT_TRUE(panels->overlay()->isVisible());
    stopRecording();
    panels->setMainWindow(nullptr);
}

TEST_F(FloatingPanelsWindowTest, RecorderShowsTimePausesAndSetsHighlights)
{
    startRecording();
    QQuickWindow* recorder = panels->recorder();
    ASSERT_NE(recorder, nullptr);
    app->recordingOffset = std::chrono::seconds(3725);
    ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(recorder, QStringLiteral("elapsedText")) == "1:02:05"; }, 3000))
        << textOf(recorder, QStringLiteral("elapsedText")).toStdString();
    EXPECT_EQ(textOf(recorder, QStringLiteral("pauseLabel")), "Pause");

    // The pause button, pressed twice: each press does what the button showed and is logged by that
    // name with what it did.
    using State = AudioCaptureService::StateKind;
    const struct {
        const char* shown;
        State then;
        const char* shownThen;
        std::string line;
    } pauses[] = {
        {"Pause", State::paused, "Resume", "Press: floating panel, Pause: pauses the recording „Jour fixe“"},
        {"Resume", State::recording, "Pause", "Press: floating panel, Resume: resumes the recording „Jour fixe“"},
    };
    for (const auto& press : pauses) {
        SCOPED_TRACE(press.shown);
        ASSERT_EQ(textOf(recorder, QStringLiteral("pauseLabel")), press.shown);
        testsupport::SystemLogLines log;
        click(recorder, QStringLiteral("pauseButton"));
        EXPECT_EQ(vm().captureService()->stateKind(), press.then);
        EXPECT_EQ(log.holding("Press: "), std::vector<std::string>{press.line});
        EXPECT_TRUE(QTest::qWaitFor([&] { return textOf(recorder, QStringLiteral("pauseLabel")) == press.shownThen; }, 1000));
        if (press.then == State::paused) {
            app->recordingOffset = std::chrono::seconds(4000); // the clock runs on, the recorded time stands
            vm().captureService()->refreshElapsed();            // what the service's timer does every 0.1 s
            EXPECT_EQ(textOf(recorder, QStringLiteral("elapsedText")), "1:02:05");
        }
    }

    testsupport::SystemLogLines log;
    for (const char* kind : {"important", "problem", "question", "followup", "important"})
        click(recorder, QStringLiteral("highlight-") + QLatin1String(kind));
    // Each press in the log, by the name its button's tip gives it.
    const std::string set = ": sets a highlight";
    EXPECT_EQ(log.holding("Press: "),
              (std::vector<std::string>{"Press: floating panel, Wichtig" + set, "Press: floating panel, Problem" + set,
                                        "Press: floating panel, Klären" + set, "Press: floating panel, Folgegespräch" + set,
                                        "Press: floating panel, Wichtig" + set}));
    std::vector<HighlightMarker::Kind> kinds;
    for (const HighlightMarker& h : recorded().highlights)
        kinds.push_back(h.kind);
    using K = HighlightMarker::Kind;
    EXPECT_EQ(kinds, (std::vector<K>{K::important, K::problem, K::question, K::followup, K::important}));
    EXPECT_DOUBLE_EQ(recorded().highlights.front().timestamp, 3725);
    // Handed to the writer at once; a fresh list reads what it put on the disk.
    ASSERT_TRUE(app->services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    auto fresh = app->makeViewModel();
    EXPECT_EQ(fresh->findMeeting(recorded().id)->highlights.size(), 5u);

    // Closing the recorder leaves the recording and the overlay running.
    click(recorder, QStringLiteral("recorderClose"));
    EXPECT_EQ(panels->recorder(), nullptr);
    EXPECT_NE(panels->overlay(), nullptr);
    EXPECT_TRUE(vm().isRecording());
    stopRecording();
}

// The recorder from the keyboard, once it has the focus: Tab and Shift+Tab go through its buttons,
// the close button first, with the focus drawn around the one that has it (and a highlight's name
// shown); Space, Return and Enter press it, each press logged with its key and what it did.
TEST_F(FloatingPanelsWindowTest, TheRecordersButtonsAnswerTheKeys)
{
    startRecording();
    QQuickWindow* recorder = panels->recorder();
    ASSERT_NE(recorder, nullptr);
    recorder->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(recorder));
    const QStringList buttons{"recorderClose",      "pauseButton",        "highlight-important", "highlight-problem",
                              "highlight-question", "highlight-followup", "stopButton"};
    const auto focused = [&] { return focusedButton(buttons, [&](const QString& name) { return QmlScene::itemIn(recorder, name); }); };
    const std::string recording = " the recording „Jour fixe“";
    const struct {
        QKeyCombination keys;
        const char* focus; // where the focus is then; none: the recorder has gone
        std::string line;  // what the press logged; none: nothing
    } steps[] = {
        {QKeyCombination(Qt::Key_Tab), "recorderClose", ""},
        {QKeyCombination(Qt::Key_Tab), "pauseButton", ""},
        {QKeyCombination(Qt::Key_Space), "pauseButton", "Press: floating panel key Space, Pause: pauses" + recording},
        {QKeyCombination(Qt::Key_Return), "pauseButton", "Press: floating panel key Return, Resume: resumes" + recording},
        {QKeyCombination(Qt::Key_Tab), "highlight-important", ""},
        {QKeyCombination(Qt::Key_Space), "highlight-important", "Press: floating panel key Space, Wichtig: sets a highlight"},
        {QKeyCombination(Qt::Key_Tab), "highlight-problem", ""},
        {QKeyCombination(Qt::Key_Tab), "highlight-question", ""},
        {QKeyCombination(Qt::Key_Tab), "highlight-followup", ""},
        {QKeyCombination(Qt::Key_Enter), "highlight-followup", "Press: floating panel key Enter, Folgegespräch: sets a highlight"},
        {Qt::ShiftModifier | Qt::Key_Backtab, "highlight-question", ""},
        {QKeyCombination(Qt::Key_Tab), "highlight-followup", ""},
        {QKeyCombination(Qt::Key_Tab), "stopButton", ""},
        {QKeyCombination(Qt::Key_Space), nullptr, "Press: floating panel key Space, Stop: stops" + recording},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(QKeySequence(step.keys).toString().toStdString() + " to " + (step.focus ? step.focus : "the stop"));
        testsupport::SystemLogLines log;
        QTest::keyClick(recorder, step.keys.key(), step.keys.keyboardModifiers());
        EXPECT_EQ(log.holding("Press: "), step.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.line});
        if (!step.focus)
            continue;
        EXPECT_EQ(focused(), step.focus);
        if (QString::fromLatin1(step.focus).startsWith(QStringLiteral("highlight-"))) {
            QQuickItem* highlight = QmlScene::itemIn(recorder, QString::fromLatin1(step.focus));
            bool named = false;
            for (QQuickItem* child : highlight->childItems())
                for (QQuickItem* text : child->childItems())
                    named = named || (child->isVisible() && !text->property("text").toString().isEmpty());
            EXPECT_TRUE(named) << "the highlight with the focus does not show its name";
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm().isRecording() && !panels->recorder(); }, 5000));
    using K = HighlightMarker::Kind;
    std::vector<K> kinds;
    for (const HighlightMarker& h : recorded().highlights)
        kinds.push_back(h.kind);
    EXPECT_EQ(kinds, (std::vector<K>{K::important, K::followup}));

    // The close button, by Return.
    startRecording();
    recorder = panels->recorder();
    recorder->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(recorder));
    QTest::keyClick(recorder, Qt::Key_Tab);
    ASSERT_EQ(focused(), "recorderClose");
    QTest::keyClick(recorder, Qt::Key_Return);
    EXPECT_EQ(panels->recorder(), nullptr) << "Return does not close the recorder";
    EXPECT_TRUE(vm().isRecording());
    stopRecording();
}

TEST_F(FloatingPanelsWindowTest, OverlayListsQuestionsNewestFirstAndTakesOwnQuestions)
{
    startRecording();
    QQuickWindow* overlay = panels->overlay();
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(QmlScene::itemIn(overlay, QStringLiteral("emptyState"))->isVisible());
    EXPECT_EQ(textOf(overlay, QStringLiteral("phaseLabel")), QString::fromUtf8("wärmt auf …"));

    const Uuid id = recorded().id;
    vm().appendAgentQuestions(id, {"Wer übernimmt das?", "Bis wann?"}, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QmlScene::itemIn(overlay, QStringLiteral("emptyState"))->isVisible(); }, 5000));

    // Spaces only: the plus button is disabled (drawn dimmed, taking no click) and Return adds nothing.
    click(overlay, QStringLiteral("questionField"));
    typeInto(overlay, QStringLiteral("   "));
    QQuickItem* plus = QmlScene::itemIn(overlay, QStringLiteral("addQuestion"));
    EXPECT_FALSE(plus->isEnabled());
    EXPECT_LT(plus->opacity(), 1.0);
    click(overlay, QStringLiteral("addQuestion"));
    QTest::keyClick(overlay, Qt::Key_Return);
    EXPECT_EQ(recorded().agentQuestions.size(), 2u);
    EXPECT_TRUE(QmlScene::itemIn(overlay, QStringLiteral("questionField"))->hasActiveFocus()); // the click did not take it
    typeInto(overlay, QStringLiteral("Budget klären  "));
    QTest::keyClick(overlay, Qt::Key_Return);
    ASSERT_EQ(recorded().agentQuestions.size(), 3u);
    EXPECT_EQ(recorded().agentQuestions.back().text, "Budget klären");
    EXPECT_EQ(recorded().agentQuestions.back().source, AgentQuestion::Source::user);
    EXPECT_TRUE(QmlScene::itemIn(overlay, QStringLiteral("questionField"))->property("text").toString().isEmpty());

    // The own question is the newest; the agent's batch keeps its stored order below it.
    auto rowText = [&](int i) {
        QQuickItem* row = QmlScene::itemIn(overlay, QStringLiteral("question-%1").arg(i));
        if (!row)
            return QString();
        for (QQuickItem* child : row->childItems().front()->childItems())
            if (child->property("wrapMode").isValid())
                return child->property("text").toString();
        return QString();
    };
    // The fixture clock stands still: equal times keep the stored order.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QmlScene::itemIn(overlay, QStringLiteral("question-2")) != nullptr; }, 5000));
    EXPECT_EQ(rowText(0), QString::fromUtf8("Wer übernimmt das?"));
    EXPECT_EQ(rowText(2), QString::fromUtf8("Budget klären"));
    Meeting later = recorded();
    later.agentQuestions.back().timestamp += std::chrono::minutes(1);
    vm().updateMeeting(later);
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowText(0) == QString::fromUtf8("Budget klären"); }, 5000)) << rowText(0).toStdString();
    EXPECT_EQ(rowText(1), QString::fromUtf8("Wer übernimmt das?"));

    click(overlay, QStringLiteral("answered-0"));
    EXPECT_TRUE(recorded().agentQuestions.back().answered);
    click(overlay, QStringLiteral("answered-0"));
    EXPECT_FALSE(recorded().agentQuestions.back().answered);

    // Text makes it a button again.
    click(overlay, QStringLiteral("questionField"));
    typeInto(overlay, QStringLiteral("Wer schreibt mit?"));
    EXPECT_TRUE(plus->isEnabled());
    EXPECT_DOUBLE_EQ(plus->opacity(), 1.0);
    click(overlay, QStringLiteral("addQuestion"));
    ASSERT_EQ(recorded().agentQuestions.size(), 4u);
    EXPECT_EQ(recorded().agentQuestions.back().text, "Wer schreibt mit?");

    // The badge follows the agent itself, without a change of the meetings.
    vm().agent()->stopAgent();
    EXPECT_TRUE(QTest::qWaitFor([&] { return textOf(overlay, QStringLiteral("phaseLabel")) == "inaktiv"; }, 1000));
    stopRecording();
}

// xprop's answer about one window (or the root window, id 0) on the current display.
QString xprop(WId window, const QString& property)
{
    return testsupport::runXprop(window ? QStringList{QStringLiteral("-id"), QString::number(window), property}
                                        : QStringList{QStringLiteral("-root"), property});
}

// The window ids of "_NET_CLIENT_LIST_STACKING(WINDOW): window id # 0x…, 0x…", bottom first.
std::vector<WId> stackingOrder()
{
    std::vector<WId> ids;
    static const QRegularExpression hex(QStringLiteral("0x[0-9a-f]+"));
    for (auto m = hex.globalMatch(xprop(0, QStringLiteral("_NET_CLIENT_LIST_STACKING"))); m.hasNext();)
        ids.push_back(WId(m.next().captured(0).toULongLong(nullptr, 16)));
    return ids;
}

constexpr const char* graphicsChildVariable = "PARLORA_PANELS_GRAPHICS_X11_DISPLAY";

// A recording shows the panels' windows and its stop hides them: the same two windows for every
// recording, each with the scene graph and graphics context it made at its first showing (a window
// made anew each time brought a render thread and a context of its own per panel and recording).
// The view inside is each recording's own, and each showing is above the others on every desktop,
// also when the next recording starts before the window manager caught up with the stop. Under
// openbox on an X server of the test's own, where Qt draws with OpenGL on a render thread per
// window, as on a person's desktop.
TEST_F(FloatingPanelsWindowTest, EveryRecordingShowsTheSameTwoWindowsWithTheirGraphicsKept)
{
    if (qEnvironmentVariableIsEmpty(graphicsChildVariable)) {
        testsupport::runThisTestUnderWindowManager(graphicsChildVariable);
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QPointer<QQuickWindow> firstRecorder, firstOverlay;
    std::atomic<int> made{0}, released{0};
    for (int recording = 1; recording <= 3; ++recording) {
        SCOPED_TRACE(recording);
        if (recording == 1) {
            startRecording();
        } else {
            // A start right after the stop, which a busy window manager sees only after both: it lets
            // go of the hidden windows after they were asked to show again.
            const testsupport::WindowManagerHeld busy;
            ASSERT_TRUE(busy.holds());
            stopRecording();
            startRecording();
        }
        QQuickWindow* recorder = panels->recorder();
        QQuickWindow* overlay = panels->overlay();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(recorder));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay));
        if (recording == 1) {
            firstRecorder = recorder;
            firstOverlay = overlay;
            for (QQuickWindow* window : {recorder, overlay}) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return window->isSceneGraphInitialized(); }, 10000));
                // Emitted on the window's render thread.
                QObject::connect(window, &QQuickWindow::sceneGraphInitialized, window, [&made] { ++made; }, Qt::DirectConnection);
                QObject::connect(window, &QQuickWindow::sceneGraphInvalidated, window, [&released] { ++released; },
                                 Qt::DirectConnection);
            }
        } else {
            EXPECT_EQ(recorder, firstRecorder.data());
            EXPECT_EQ(overlay, firstOverlay.data());
        }
        // Shown again, a kept window is above the others and on every desktop as a new one was.
        for (QQuickWindow* panel : {recorder, overlay}) {
            EXPECT_TRUE(QTest::qWaitFor([&] {
                return xprop(panel->winId(), QStringLiteral("_NET_WM_STATE")).contains(QStringLiteral("_NET_WM_STATE_ABOVE"));
            }, 10000));
            EXPECT_TRUE(xprop(panel->winId(), QStringLiteral("_NET_WM_DESKTOP")).contains(QStringLiteral("= 4294967295")));
        }
        // The overlay is this recording's: its meeting, no question left typed from the one before.
        EXPECT_EQ(overlay->property("meetingID").toString(), QString::fromStdString(recorded().id.uuidString()));
        EXPECT_EQ(textOf(overlay, QStringLiteral("questionField")), QString());
        // A question left half typed (the field's text, as typing leaves it).
        QQuickItem* field = QmlScene::itemIn(overlay, QStringLiteral("questionField"));
        ASSERT_NE(field, nullptr);
        field->setProperty("text", QStringLiteral("Wer schreibt mit?"));
    }
    stopRecording();
    ASSERT_TRUE(firstRecorder);
    ASSERT_TRUE(firstOverlay);
    EXPECT_EQ(made.load(), 0);
    EXPECT_EQ(released.load(), 0);
}

constexpr const char* x11ChildVariable = "PARLORA_PANELS_X11_DISPLAY";

// Under a real window manager the panels stay above a window activated after them, on every
// desktop. The test brings its own X server and window manager and runs itself once more on that
// display (the test program draws offscreen otherwise); it is skipped, with the reason, where
// either cannot start.
TEST_F(FloatingPanelsWindowTest, PanelsStayAboveOtherWindowsOnEveryDesktopUnderAWindowManager)
{
    if (qEnvironmentVariableIsEmpty(x11ChildVariable)) {
        testsupport::runThisTestUnderWindowManager(x11ChildVariable);
        return;
    }

    // On the test's own display, under openbox.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    startRecording();
    QQuickWindow* recorder = panels->recorder();
    QQuickWindow* overlay = panels->overlay();
    ASSERT_NE(recorder, nullptr);
    ASSERT_NE(overlay, nullptr);
    QQuickWindow other;
    other.setTitle(QStringLiteral("another window"));
    other.setGeometry(QGuiApplication::primaryScreen()->geometry()); // covers the panels
    other.show();
    other.raise();
    other.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

    const auto above = [&](QWindow* panel) {
        const std::vector<WId> order = stackingOrder();
        const auto at = [&](WId id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
        return at(panel->winId()) < std::ptrdiff_t(order.size()) && at(other.winId()) < std::ptrdiff_t(order.size()) &&
               at(panel->winId()) > at(other.winId());
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return above(recorder) && above(overlay); }, 30000))
        << xprop(0, QStringLiteral("_NET_CLIENT_LIST_STACKING")).toStdString();
    for (QQuickWindow* panel : {recorder, overlay}) {
        EXPECT_TRUE(xprop(panel->winId(), QStringLiteral("_NET_WM_STATE")).contains(QStringLiteral("_NET_WM_STATE_ABOVE")));
        // Every desktop: 0xFFFFFFFF.
        EXPECT_TRUE(xprop(panel->winId(), QStringLiteral("_NET_WM_DESKTOP")).contains(QStringLiteral("= 4294967295")))
            << xprop(panel->winId(), QStringLiteral("_NET_WM_DESKTOP")).toStdString();
    }
    // The other window is on one desktop only: the property is ours, not the window manager's habit.
    EXPECT_FALSE(xprop(other.winId(), QStringLiteral("_NET_WM_DESKTOP")).contains(QStringLiteral("4294967295")));
    stopRecording();
}

// Counts the presses a window receives.
class PressCounter : public QObject {
public:
    explicit PressCounter(QWindow& window) { window.installEventFilter(this); }
    int presses = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            ++presses;
        return QObject::eventFilter(watched, event);
    }
};

constexpr const char* moveChildVariable = "PARLORA_PANELS_MOVE_X11_DISPLAY";

// Under a real window manager, with the pointer of the X server: a click on the recorder's top,
// whose press and release reach the busy program together, moves nothing: the pointer goes away
// without the recorder, and the next click, on "Stop", stops the recording. A drag by the top
// moves the recorder with the pointer, and a click on "Stop" after it is the stop's. The test runs
// itself once more on its own X server under openbox.
TEST_F(FloatingPanelsWindowTest, UnderAWindowManagerTheRecorderMovesWithADragAndNeverWithAClick)
{
    const std::string display = qEnvironmentVariable(moveChildVariable).toStdString();
    if (display.empty()) {
        testsupport::runThisTestUnderWindowManager(moveChildVariable, {"xdotool"});
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const auto pointer = [&](const std::string& what, QPoint at) {
        testsupport::xdotool(display, what + " " + std::to_string(at.x()) + " " + std::to_string(at.y()));
    };
    // Where the X server has the recorder now: the program hears of a move only once it has ended.
    const auto placeOf = [&](QQuickWindow* recorder) {
        static const QRegularExpression position(QStringLiteral("Position: (-?\\d+),(-?\\d+)"));
        const QRegularExpressionMatch found =
            position.match(QString::fromStdString(testsupport::xdotool(display, "getwindowgeometry " + std::to_string(recorder->winId()))));
        return found.hasMatch() ? QPoint(found.captured(1).toInt(), found.captured(2).toInt()) : QPoint(-1, -1);
    };
    // Where the recorder's top and its "Stop" are on the screen now.
    const auto topOf = [&](QQuickWindow* recorder) { return placeOf(recorder) + QPoint(140, 5); };
    const auto stopOf = [&](QQuickWindow* recorder) {
        QQuickItem* stop = QmlScene::itemIn(recorder, QStringLiteral("stopButton"));
        return stop ? placeOf(recorder) + stop->mapToScene(QPointF(stop->width() / 2, stop->height() / 2)).toPoint() : QPoint();
    };
    const auto shownAndManaged = [&](QQuickWindow* recorder) {
        return QTest::qWaitForWindowExposed(recorder) && QTest::qWaitFor([&] {
                   return xprop(recorder->winId(), QStringLiteral("_NET_WM_STATE")).contains(QStringLiteral("_NET_WM_STATE_ABOVE"));
               }, 30000);
    };

    // The click, made while the program is busy (xdotool runs while the UI thread waits for it).
    {
        startRecording();
        QQuickWindow* recorder = panels->recorder();
        ASSERT_TRUE(shownAndManaged(recorder));
        const QPoint place = placeOf(recorder);
        const QPoint stop = stopOf(recorder);
        ASSERT_FALSE(stop.isNull());
        PressCounter pressed(*recorder);
        QWindow probe;
        probe.setGeometry(0, 600, 40, 40);
        probe.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&probe));
        pointer("mousemove", topOf(recorder));
        testsupport::xdotool(display, "click 1");
        ASSERT_TRUE(QTest::qWaitFor([&] { return pressed.presses == 1; }, 30000)) << "the click never came";
        // What the program asked of the window manager on the click reaches it before this: once the
        // window manager has minimized the probe, it has heard whether to move the recorder.
        testsupport::xdotool(display, "windowminimize " + std::to_string(probe.winId()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return probe.windowStates().testFlag(Qt::WindowMinimized); }, 30000))
            << "the window manager did not minimize the probe";
        pointer("mousemove", topOf(recorder) + QPoint(-200, 300));
        pointer("mousemove", stop);
        testsupport::xdotool(display, "click 1");
        EXPECT_TRUE(QTest::qWaitFor([&] { return !vm().isRecording(); }, 30000))
            << "the click on „Stop“ after a click on the top did not stop: the recorder is at " << placeOf(recorder).x() << ","
            << placeOf(recorder).y() << ", not at " << place.x() << "," << place.y();
        EXPECT_TRUE(placeOf(recorder) == place) << "the recorder moved with a click to " << placeOf(recorder).x() << ","
                                                << placeOf(recorder).y();
        if (vm().isRecording())
            vm().stopRecording();
        stopRecording();
    }

    // The drag.
    startRecording();
    QQuickWindow* recorder = panels->recorder();
    ASSERT_TRUE(shownAndManaged(recorder));
    const QPoint place = placeOf(recorder);
    PressCounter pressed(*recorder);
    const QPoint from = topOf(recorder);
    pointer("mousemove", from);
    testsupport::xdotool(display, "mousedown 1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pressed.presses == 1; }, 30000)) << "the press never came";
    // A few steps past the drag threshold, then on; the window manager takes the pointer over once the
    // move has begun, and is given motion until the recorder has followed.
    const QPoint to = from + QPoint(-300, 100);
    for (const QPoint step : {from + QPoint(-4, 1), from + QPoint(-30, 10), from + QPoint(-100, 33)}) {
        pointer("mousemove", step);
        QTest::qWait(20);
    }
    int jiggle = 0;
    const bool followed = QTest::qWaitFor([&] {
        pointer("mousemove", to + QPoint(0, (jiggle++ % 2)));
        const QPoint now = placeOf(recorder);
        return now.x() < place.x() - 200 && now.y() > place.y() + 60;
    }, 20000);
    testsupport::xdotool(display, "mouseup 1");
    EXPECT_TRUE(followed) << "the recorder did not follow the drag: it is at " << placeOf(recorder).x() << ","
                          << placeOf(recorder).y() << ", it was at " << place.x() << "," << place.y();
    // The program hears where the move ended.
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorder->position() == placeOf(recorder); }, 30000))
        << "the program has the recorder at " << recorder->x() << "," << recorder->y();
    const QPoint stop = stopOf(recorder);
    pointer("mousemove", stop);
    testsupport::xdotool(display, "click 1");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vm().isRecording(); }, 30000)) << "the click on „Stop“ after the drag did not stop";
    if (vm().isRecording())
        vm().stopRecording();
    stopRecording();
}

constexpr const char* focusChildVariable = "PARLORA_PANELS_FOCUS_X11_DISPLAY";

// Under a real window manager, while another program has the focus (xev, a window of its own): the
// recorder shows without taking the focus from it; a click on the recorder gives it the focus, and
// Strg+Q, the program's quit in all its windows, reaches the program there, whose main window is
// away. The test runs itself once more on its own X server under openbox.
TEST_F(FloatingPanelsWindowTest, UnderAWindowManagerAClickGivesTheRecorderTheFocusAndStrgQReachesTheProgram)
{
    const std::string display = qEnvironmentVariable(focusChildVariable).toStdString();
    if (display.empty()) {
        testsupport::runThisTestUnderWindowManager(focusChildVariable, {"xdotool", "xev"});
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // The main window with its quit, away, as while a recording goes on without it.
    QmlScene main;
    ASSERT_TRUE(main.load(QStringLiteral(R"(
import QtQuick
Window {
    property int quits: 0
    Shortcut { sequence: "Ctrl+Q"; context: Qt.ApplicationShortcut; onActivated: quits++ }
}
)")));
    main.window()->hide();
    host.window()->hide();

    testsupport::TempDir logs;
    testsupport::ChildProcess other({"xev", "-geometry", "300x200+40+500", "-name", "another-program"}, {{"DISPLAY", display}},
                                    testsupport::ChildStreams{logs / "xev.log", {}});
    std::string otherID;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        otherID = testsupport::xdotool(display, "search --name another-program");
        return !otherID.empty() || !other.running();
    }, 30000));
    ASSERT_FALSE(otherID.empty()) << "xev showed no window";
    otherID = otherID.substr(0, otherID.find('\n'));
    const auto otherHasTheFocus = [&] {
        return testsupport::xdotool(display, "getactivewindow") == otherID && QGuiApplication::focusWindow() == nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] {
        if (!otherHasTheFocus())
            testsupport::xdotool(display, "windowactivate " + otherID);
        return otherHasTheFocus();
    }, 30000)) << "the other program never got the focus";

    panels->showRecorder(vm());
    QQuickWindow* recorder = panels->recorder();
    ASSERT_NE(recorder, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(recorder));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return xprop(recorder->winId(), QStringLiteral("_NET_WM_STATE")).contains(QStringLiteral("_NET_WM_STATE_ABOVE"));
    }, 30000));
    EXPECT_TRUE(otherHasTheFocus()) << "the recorder took the focus as it showed";

    const QPoint top = recorder->mapToGlobal(QPoint(140, 5));
    testsupport::xdotool(display, "mousemove " + std::to_string(top.x()) + " " + std::to_string(top.y()) + " click 1");
    EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == recorder; }, 30000))
        << "a click does not give the recorder the focus";
    testsupport::xdotool(display, "key ctrl+q");
    EXPECT_TRUE(QTest::qWaitFor([&] { return main.window()->property("quits").toInt() == 1; }, 30000))
        << "Strg+Q did not reach the program from the recorder";
    panels->closeRecorder();
}

// Whether the fill of the floating recorder's meter `name` takes three widths, one of them not empty,
// within ten seconds.
bool meterMoves(QQuickWindow* recorder, const QString& name)
{
    QQuickItem* meter = QmlScene::itemIn(recorder, name);
    QQuickItem* fill = nullptr;
    if (meter)
        for (QQuickItem* child : meter->childItems())
            for (QQuickItem* grandchild : child->childItems())
                if (grandchild->objectName() == "meterFill")
                    fill = grandchild;
    if (!fill)
        return false;
    std::set<int> widths;
    return QTest::qWaitFor([&] {
        widths.insert(int(fill->width()));
        return widths.size() >= 3 && *widths.rbegin() > 0;
    }, 10000);
}

// The main window's scene over `app`, with the floating panels of the recordings.
const QString rootWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 1200; height: 760
    RootView { anchors.fill: parent; viewModel: window.viewModel; services: window.services }
}
)");

TEST(FloatingPanelsSoundTest, RecordFromTheMainWindowShowsTheRecorderWithMovingMeters)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available())
        SKIP_UNLESS_CI("no PulseAudio daemon: " << daemon.reason());
    testsupport::SignalFeeder voice("micfeed", [](long n) { return float(0.6 * std::sin(n * 0.05) * (0.5 + 0.5 * std::sin(n * 0.0005))); });
    testsupport::SignalFeeder music("speakers", [](long n) { return float(0.4 * std::sin(n * 0.11)); });
    FixtureApp app(UiFixtures::meetings(), true);
    app.services().defaults().set(AppSettings::Key::disableDisclosureReminder, true);
    QmlScene scene;
    ASSERT_TRUE(scene.load(rootWindow, app.rootProperties())) << scene.warnings().join('\n').toStdString();
    FloatingPanels panels(scene.engine());
    app.services().setPanels(&panels);
    scene.window()->show();

    click(scene.window(), QStringLiteral("sidebar-meetings"));
    click(scene.window(), QStringLiteral("heroRecordButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panels.recorder() != nullptr; }, 10000));
    QQuickWindow* recorder = panels.recorder();
    ASSERT_NE(panels.overlay(), nullptr);

    EXPECT_TRUE(meterMoves(recorder, QStringLiteral("micMeter"))) << "the microphone meter did not move";
    EXPECT_TRUE(QTest::qWaitFor([&] { return textOf(recorder, QStringLiteral("elapsedText")) != "00:00"; }, 5000));

    click(recorder, QStringLiteral("pauseButton"));
    const QString pausedAt = textOf(recorder, QStringLiteral("elapsedText"));
    // Time passing is the point here: the real clock runs on past a whole second, which a running
    // recording's display, in seconds, would show.
    QTest::qWait(1300);
    EXPECT_EQ(textOf(recorder, QStringLiteral("elapsedText")), pausedAt);
    click(recorder, QStringLiteral("pauseButton"));

    click(recorder, QStringLiteral("stopButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.viewModel().isRecording(); }, 10000));
    EXPECT_EQ(panels.recorder(), nullptr);
    EXPECT_EQ(panels.overlay(), nullptr);
    app.services().setPanels(nullptr);
    scene.clearWarnings(); // the fixture root has no speech model: the processing fails, as it says
}

// A data folder that takes none of the tracks' writes from the press on (a stalled network home): the
// floating recorder's meters move with what is heard all the same, while nothing of it is on the disk.
TEST(FloatingPanelsSoundTest, WhileTheDiskHoldsTheTracksTheRecordersMetersMoveWithWhatIsHeard)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available())
        SKIP_UNLESS_CI("no PulseAudio daemon: " << daemon.reason());
    testsupport::FuseHangingFolder disk(testsupport::toolPath("hung_folder"), std::chrono::milliseconds(0));
    if (!disk.available())
        SKIP_UNLESS_CI("no FUSE test folder: " << disk.reason());
    testsupport::SignalFeeder voice("micfeed", [](long n) { return float(0.6 * std::sin(n * 0.05) * (0.5 + 0.5 * std::sin(n * 0.0005))); });
    testsupport::SignalFeeder music("speakers", [](long n) { return float(0.4 * std::sin(n * 0.11) * (0.5 + 0.5 * std::sin(n * 0.0007))); });
    FixtureApp app(UiFixtures::meetings(), std::string(), true,
                   [&](AppServices::Options& options) { options.applicationSupport = disk.folder(); });
    app.services().defaults().set(AppSettings::Key::disableDisclosureReminder, true);
    ASSERT_TRUE(app.services().writer().waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    QmlScene scene;
    ASSERT_TRUE(scene.load(rootWindow, app.rootProperties())) << scene.warnings().join('\n').toStdString();
    FloatingPanels panels(scene.engine());
    app.services().setPanels(&panels);
    scene.window()->show();

    disk.holdWrites();
    click(scene.window(), QStringLiteral("sidebar-meetings"));
    click(scene.window(), QStringLiteral("heroRecordButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panels.recorder() != nullptr; }, 10000));
    QQuickWindow* recorder = panels.recorder();
    EXPECT_TRUE(meterMoves(recorder, QStringLiteral("micMeter"))) << "the microphone meter did not move";
    EXPECT_TRUE(meterMoves(recorder, QStringLiteral("sysMeter"))) << "the system audio meter did not move";
    const int held = disk.writesHeld();
    const std::filesystem::path audio = disk.source() / "Parlora" / "Audio";
    std::uintmax_t onDisk = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(audio, error); !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file())
            onDisk = std::max(onDisk, it->file_size());
    disk.takeWrites();
    EXPECT_GT(held, 0) << "the disk held no write: the case is not shown";
    EXPECT_LE(onDisk, 44u) << "audio reached the disk while it was held";

    click(recorder, QStringLiteral("stopButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.viewModel().isRecording(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.services().recordings().isBusy(); }, 30000));
    app.services().setPanels(nullptr);
    scene.clearWarnings(); // the fixture root has no speech model: the processing fails, as it says
}

} // namespace
} // namespace parlora::ui
