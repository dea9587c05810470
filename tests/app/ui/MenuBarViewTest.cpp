/*
 * Drives the tray panel in a QML window and checks that it keeps its own recording and consent
 * state while sharing meetings with the main window. load() builds a fixture app and a second view
 * model from it, then gives the panel that second model; the app's own model plays the main
 * window. Clicks and keys go in through the window, and results are read from both models, the
 * settings, the log and the panel's items. Every test has to call load() before it touches the
 * scene.
 */
#include <optional>

#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/model/AppSettings.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "platform/defaults/UserDefaults.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"
#include "tests/support/SystemLogLines.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// The panel is given an object name so that tests can reach its properties and signals, which the
// window around it does not pass on.
const QString menuBarScene = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 560; height: 520
    MenuBarView { objectName: "panel"; viewModel: window.viewModel; services: window.services }
}
)");

// The tray panel over a view model of its own, beside the main window's.
class MenuBarViewTest : public ::testing::Test {
protected:
    // The root properties already carry the main window's view model; insert() replaces that
    // entry, so the panel works on panelModel. The cast to QObject* stores the type that QML can
    // take as an object.
    void load(const std::vector<Meeting>& meetings)
    {
        app = std::make_unique<FixtureApp>(meetings);
        panelModel = app->makeViewModel();
        QVariantMap properties = app->rootProperties();
        properties.insert("viewModel", QVariant::fromValue<QObject*>(panelModel.get()));
        ASSERT_TRUE(scene.load(menuBarScene, properties)) << scene.warnings().join('\n').toStdString();
    }
    // Warnings are dropped here, so they fail nothing by themselves; a test that cares about them
    // checks the list before it ends.
    void TearDown() override
    {
        scene.clearWarnings();
    }
    void click(const QString& name)
    {
        auto* target = qobject_cast<QQuickItem*>(scene.find(name));
        ASSERT_NE(target, nullptr) << name.toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(50);
    }
    // The button's label doubles as its state: "Aufnahme starten" when idle, "Aufnahme beenden"
    // while the panel's model records.
    QString recordText() { return scene.find("trayRecordText")->property("text").toString(); }

    // Members are destroyed in reverse order: first the scene that uses the models, then the
    // panel's model, and last the app that made it.
    std::unique_ptr<FixtureApp> app;
    std::unique_ptr<MeetingListViewModel> panelModel;
    QmlScene scene;
};

TEST_F(MenuBarViewTest, ThreeNewestMeetingsOrNone)
{
    load(UiFixtures::meetings());
    auto* recent = qobject_cast<QQuickItem*>(scene.find("trayRecent"));
    ASSERT_NE(recent, nullptr);
    EXPECT_TRUE(recent->isVisible());
    // The fixture holds five meetings, so the panel must cut the list.
    EXPECT_EQ(scene.find("panel")->property("recent").toList().size(), 3);
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

TEST_F(MenuBarViewTest, NoMeetingsNoRecentList)
{
    load({});
    // The list item still exists without meetings and is merely hidden; that is why visibility is
    // checked and not a missing item.
    EXPECT_FALSE(qobject_cast<QQuickItem*>(scene.find("trayRecent"))->isVisible());
}

TEST_F(MenuBarViewTest, ConsentReminderOfItsOwnThenItsOwnRecording)
{
    load(UiFixtures::meetings());
    platform::UserDefaults& defaults = app->services().defaults();
    click("trayRecordToggle");
    EXPECT_TRUE(panelModel->pendingDisclosure());
    EXPECT_FALSE(app->viewModel().pendingDisclosure()); // the main window's model is not asked
    ASSERT_NE(scene.find("disclosureReminder"), nullptr);

    // Held in an optional so that it can be restarted midway: emplace() destroys the old reader
    // and begins a new one, which keeps the cancelled press out of the second comparison.
    std::optional<testsupport::SystemLogLines> log(std::in_place);
    click("disclosureCancel"); // nothing recorded, nothing stamped: the next press asks again
    EXPECT_FALSE(panelModel->pendingDisclosure());
    EXPECT_FALSE(panelModel->isRecording());
    // The date is what records a shown reminder. Cancelling leaves it unset, and the next press
    // brings the reminder up again.
    EXPECT_FALSE(defaults.date(AppSettings::Key::lastDisclosureShown).has_value());
    // The whole vector is compared, so a second matching line for the same press would fail as
    // well as a missing one.
    EXPECT_EQ(log->holding("Press: "),
              std::vector<std::string>{"Press: tray panel's consent reminder, Abbrechen: nothing, no recording starts"});
    click("trayRecordToggle");
    ASSERT_TRUE(panelModel->pendingDisclosure());

    log.emplace();
    // Sent to the window without a click first, so the reminder itself must have taken the
    // keyboard focus.
    QTest::keyClick(scene.window(), Qt::Key_Return); // Return confirms
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelModel->isRecording(); }, 5000));
    // The press that started the recording is in the log as every other press on a road to it.
    EXPECT_EQ(log->holding("Press: "),
              std::vector<std::string>{
                  "Press: tray panel's consent reminder key Return, Habe Bescheid gegeben — weiter: starts a recording"});
    log.reset();
    EXPECT_TRUE(defaults.date(AppSettings::Key::lastDisclosureShown).has_value());
    scene.settle(30);
    EXPECT_EQ(recordText(), "Aufnahme beenden");
    // The recording belongs to the panel's model; the main window's model gains the meeting but
    // does not count itself as recording.
    EXPECT_FALSE(app->viewModel().isRecording());
    // The main window's list learns of the panel's recording at once.
    EXPECT_EQ(app->viewModel().meetingCount(), 6);
    // Five fixture meetings plus the new recording, seen alike by both models.
    EXPECT_EQ(panelModel->meetingCount(), 6);

    click("trayRecordToggle");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isRecording(); }, 5000));
    EXPECT_EQ(recordText(), "Aufnahme starten");
}

// Each recent meeting's dot is its state: the recording that runs (here the main window's) in the
// recording colour, one being processed orange, and only a finished one green.
TEST_F(MenuBarViewTest, RecentDotsShowWhatEachMeetingIs)
{
    load(UiFixtures::meetings());
    // Without this the start would wait for consent and the recording would not begin.
    app->services().defaults().set(AppSettings::Key::disableDisclosureReminder, true);
    // Started on the main window's model on purpose: the panel has to show a recording that its
    // own model does not run.
    app->viewModel().startRecordingTitled(QStringLiteral("Jour fixe"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 5000));
    scene.settle(30);
    // The colours as the panel's own Theme gives them, in its appearance.
    QQmlComponent colours(&scene.engine());
    colours.setData("import QtQuick\nimport Parlora.Ui\nQtObject { property color recording: Theme.recording; "
                    "property color systemOrange: Theme.systemOrange; property color systemGreen: Theme.systemGreen }",
                    QUrl());
    const std::unique_ptr<QObject> theme(colours.create());
    ASSERT_NE(theme, nullptr) << colours.errorString().toStdString();
    const auto color = [&](const char* name) { return theme->property(name).value<QColor>(); };
    struct Row {
        QString title;
        QColor dot;
    };
    // Expected newest first: the recording just started, then the fixture's transcribing meeting,
    // then the completed one.
    const Row rows[] = {{QStringLiteral("Jour fixe"), color("recording")},
                        {QString::fromStdString(UiFixtures::transcribingMeeting().title), color("systemOrange")},
                        {QString::fromStdString(UiFixtures::completedMeeting().title), color("systemGreen")}};
    const QVariantList recent = scene.find("panel")->property("recent").toList();
    ASSERT_EQ(recent.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recent[i].toMap().value("title").toString(), rows[i].title) << i;
        // Dots are named by their place in the list, so index i ties each one to the entry checked
        // above it.
        QObject* dot = scene.find(QStringLiteral("trayRecentDot-%1").arg(i));
        ASSERT_NE(dot, nullptr) << i;
        // name() gives "#rrggbb", which leaves out transparency and makes a failure readable.
        EXPECT_EQ(dot->property("color").value<QColor>().name().toStdString(), rows[i].dot.name().toStdString())
            << rows[i].title.toStdString();
    }
    // Were the two colours equal, the dot checks above could not tell a running recording from a
    // finished one.
    EXPECT_NE(color("recording"), color("systemGreen"));

    app->viewModel().stopRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isRecording(); }, 5000));
    scene.settle(30);
    // The meeting keeps its place at index 0 after the stop; just its colour must change. What it
    // changes to is left open, since that depends on how far processing has come.
    EXPECT_NE(scene.find("trayRecentDot-0")->property("color").value<QColor>().name(), color("recording").name())
        << "the stopped recording still shows as running";
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

TEST_F(MenuBarViewTest, OpenAndQuitAreAskedOfTheProgram)
{
    load(UiFixtures::meetings());
    QObject* panel = scene.find("panel");
    // The signals are declared in QML and have no C++ member to point at, so the spies use the
    // string form.
    QSignalSpy opens(panel, SIGNAL(openRequested()));
    QSignalSpy quits(panel, SIGNAL(quitRequested()));
    click("trayOpen");
    // Quitting reaches the program as a signal and the panel ends nothing itself, which is why the
    // test can go on to count.
    click("trayQuit");
    EXPECT_EQ(opens.count(), 1);
    EXPECT_EQ(quits.count(), 1);
}

} // namespace
} // namespace parlora::ui
