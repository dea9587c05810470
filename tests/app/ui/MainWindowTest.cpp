#include <QColor>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "app/ui/main/Sections.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// The program's main window over the fixture root, with the tray panel's view model beside it.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = std::make_unique<FixtureApp>(UiFixtures::meetings());
        panelModel = app->makeViewModel();
        parloraApp = std::make_unique<ParloraApp>(app->services(), app->viewModel());
        QVariantMap properties = app->rootProperties();
        properties.insert("app", QVariant::fromValue<QObject*>(parloraApp.get()));
        properties.insert("panelViewModel", QVariant::fromValue<QObject*>(panelModel.get()));
        ASSERT_TRUE(scene.load(QStringLiteral("import QtQuick\nimport Parlora.Ui\nMainWindow {}\n"), properties))
            << scene.warnings().join('\n').toStdString();
    }
    void TearDown() override
    {
        // The fixture root has no speech model, so a stopped recording's processing fails and says
        // so in the log; the screens themselves must not warn.
        for (const QString& warning : scene.warnings())
            EXPECT_FALSE(warning.contains(QStringLiteral(".qml"))) << warning.toStdString();
        scene.clearWarnings();
    }
    QQuickWindow* window() { return scene.window(); }
    bool asking()
    {
        auto* question = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("keepRecordingQuestion")));
        return question && question->isVisible();
    }
    void click(const QString& name)
    {
        auto* target = qobject_cast<QQuickItem*>(scene.find(name));
        ASSERT_NE(target, nullptr) << name.toStdString();
        ASSERT_TRUE(target->isVisible()) << name.toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(30);
    }
    void record(MeetingListViewModel& vm)
    {
        vm.startRecordingTitled(QStringLiteral("Jour fixe"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return vm.isRecording(); }, 5000));
        scene.settle(30);
    }
    void stop(MeetingListViewModel& vm)
    {
        vm.stopRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !vm.isRecording(); }, 5000));
        scene.settle(30);
    }

    std::unique_ptr<FixtureApp> app;
    std::unique_ptr<MeetingListViewModel> panelModel;
    std::unique_ptr<ParloraApp> parloraApp;
    QmlScene scene;
};

TEST_F(MainWindowTest, ClosingWithoutARecordingClosesTheWindow)
{
    ASSERT_TRUE(window()->isVisible());
    window()->close();
    scene.settle(30);
    EXPECT_FALSE(window()->isVisible());
}

TEST_F(MainWindowTest, ClosingWhileRecordingAsksAndTheRecordingGoesOnWithoutTheWindowUntilItEnds)
{
    QSignalSpy background(window(), SIGNAL(continuedInBackground()));
    record(app->viewModel());
    window()->close();
    scene.settle(30);
    // The window stays and asks; nothing has gone yet.
    EXPECT_TRUE(window()->isVisible());
    ASSERT_TRUE(asking());
    EXPECT_EQ(background.count(), 0);
    // Its buttons are drawn in the window's dark palette, not the style's light grey.
    auto* cancelPalette = qvariant_cast<QObject*>(scene.find(QStringLiteral("keepRecordingCancel"))->property("palette"));
    ASSERT_NE(cancelPalette, nullptr);
    EXPECT_LT(cancelPalette->property("button").value<QColor>().lightnessF(), 0.3);

    // "Abbrechen" keeps everything as it was.
    click(QStringLiteral("keepRecordingCancel"));
    EXPECT_FALSE(asking());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(app->viewModel().isRecording());

    // "Weiter aufnehmen": the window goes, the recording goes on, and the program says so.
    window()->close();
    scene.settle(30);
    ASSERT_TRUE(asking());
    click(QStringLiteral("keepRecordingContinue"));
    EXPECT_FALSE(window()->isVisible());
    EXPECT_TRUE(app->viewModel().isRecording());
    EXPECT_EQ(background.count(), 1);

    // When the recording ends (from the floating recorder, a hot key), the window comes back with it.
    stop(app->viewModel());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_FALSE(asking());
}

TEST_F(MainWindowTest, StoppingFromTheQuestionEndsTheRecordingAndKeepsTheWindow)
{
    record(app->viewModel());
    window()->close();
    scene.settle(30);
    ASSERT_TRUE(asking());
    click(QStringLiteral("keepRecordingStop"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isRecording(); }, 5000));
    scene.settle(30);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_FALSE(asking());
    // With the recording over, closing ends as it always does.
    window()->close();
    scene.settle(30);
    EXPECT_FALSE(window()->isVisible());
}

TEST_F(MainWindowTest, ARecordingOfTheTrayPanelCountsAsWell)
{
    record(*panelModel);
    window()->close();
    scene.settle(30);
    EXPECT_TRUE(window()->isVisible());
    ASSERT_TRUE(asking());
    QTest::keyClick(window(), Qt::Key_Escape); // Escape is "Abbrechen"
    scene.settle(30);
    EXPECT_FALSE(asking());
    window()->close();
    scene.settle(30);
    click(QStringLiteral("keepRecordingStop"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panelModel->isRecording(); }, 5000));
    EXPECT_TRUE(window()->isVisible());
}

TEST_F(MainWindowTest, AMeetingChosenInTheTrayOpensInTheMeetingsSection)
{
    const QString id = QString::fromStdString(app->viewModel().meetings()[2].id.uuidString());
    QSignalSpy raised(parloraApp.get(), &ParloraApp::mainWindowRequested);
    parloraApp->openMeeting(id);
    scene.settle(50);
    EXPECT_EQ(raised.count(), 1);
    QObject* root = scene.find(QStringLiteral("rootView"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->property("section").toInt(), int(Sections::Meetings));
    EXPECT_EQ(app->viewModel().property("selectedMeetingID").toString(), id);
}

TEST_F(MainWindowTest, AMeetingRecordedInTheTrayOpensInTheWindow)
{
    app->services().defaults().set("disableDisclosureReminder", true);
    record(*panelModel);
    const QString id = QString::fromStdString(panelModel->currentMeetingID()->uuidString());
    stop(*panelModel);
    parloraApp->openMeeting(id);
    scene.settle(50);
    QObject* root = scene.find(QStringLiteral("rootView"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->property("section").toInt(), int(Sections::Meetings));
    EXPECT_EQ(app->viewModel().property("selectedMeeting").toMap().value("title").toString(), "Jour fixe");
    auto* detail = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("meetingDetail")));
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->isVisible());
}

} // namespace
} // namespace parlora::ui
