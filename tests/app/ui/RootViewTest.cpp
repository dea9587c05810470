/*
 * Drives RootView in a real window over fixture meetings and checks both sides of each action:
 * what the QML shows, read through object names and properties, and what the view model or the
 * defaults hold afterwards. Input goes in as mouse and key events on the window, and the scene is
 * then settled so that bindings and timers can run before anything is read. The fixture serves the
 * tests that share the ordinary setup; the failed start builds its own app with a busy microphone.
 * Any QML warning left at the end fails a test.
 */
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "platform/defaults/UserDefaults.h"
#include "app/ui/main/Sections.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"
#include "testing/QtPolling.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// Both properties are required, so the window cannot be created unless the root properties given
// to load() contain viewModel and services. The objectName on RootView is what the tests find it
// by.
const QString rootScene = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 1200; height: 760
    RootView { objectName: "root"; anchors.fill: parent; viewModel: window.viewModel; services: window.services }
}
)");

// The main window driven through its real QQuickWindow: clicks on the sidebar, Ctrl+K and typing.
class RootViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The app must exist before the scene loads, because the scene's properties come from it.
        // The member order matters as well: members are destroyed in reverse, so the scene goes
        // before the app it was loaded with.
        app = std::make_unique<FixtureApp>(UiFixtures::meetings());
        ASSERT_TRUE(scene.load(rootScene, app->rootProperties())) << scene.warnings().join('\n').toStdString();
        root = scene.find(QStringLiteral("root"));
        ASSERT_NE(root, nullptr);
    }
    // Runs even when SetUp stopped at a failed assertion. A test that expects warnings has to
    // clear them before it ends.
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    int section() const { return root->property("section").toInt(); }
    bool paletteShown() const { return root->property("showingPalette").toBool(); }
    // Clicks the middle of the item, mapped to window coordinates, so whatever lies on top at that
    // point gets the press. A missing item fails the test but only leaves this helper; the
    // caller's next lines still run.
    void click(const QString& objectName)
    {
        auto* item = qobject_cast<QQuickItem*>(scene.find(objectName));
        ASSERT_NE(item, nullptr) << objectName.toStdString();
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(20);
    }
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(scene.window(), Qt::Key(key), modifiers);
        scene.settle(20);
    }
    // Works only from a closed palette, since the same shortcut closes an open one. Keys typed
    // before the search field has the focus would miss it, hence the longer wait on top of the one
    // in key().
    void openPalette()
    {
        key(Qt::Key_K, Qt::ControlModifier);
        scene.settle(100); // the field takes the keyboard after 0.05 s
        ASSERT_TRUE(paletteShown());
    }

    std::unique_ptr<FixtureApp> app;
    QmlScene scene;
    QObject* root = nullptr;
};

TEST_F(RootViewTest, StartsAtHomeAndEverySidebarEntrySwitches)
{
    EXPECT_EQ(section(), Sections::Home);
    EXPECT_FALSE(paletteShown());
    // Counts down because the window starts at Home: going upwards, the first click would land on
    // the current section and prove nothing. The loop relies on the section values being
    // consecutive.
    for (int s = Sections::Settings; s >= Sections::Home; --s) {
        click(QStringLiteral("sidebar-") + Sections::caseName(s));
        EXPECT_EQ(section(), s) << Sections::caseName(s).toStdString();
    }
    click(QStringLiteral("sidebar-home")); // the current one again: nothing changes
    EXPECT_EQ(section(), Sections::Home);
}

TEST_F(RootViewTest, CtrlKTogglesThePaletteAndEscapeClosesIt)
{
    openPalette();
    key(Qt::Key_K, Qt::ControlModifier);
    EXPECT_FALSE(paletteShown());
    openPalette();
    key(Qt::Key_Escape);
    EXPECT_FALSE(paletteShown());
    EXPECT_EQ(section(), Sections::Home);
    EXPECT_FALSE(app->viewModel().selectedMeetingID().has_value());
}

TEST_F(RootViewTest, TypingFiltersAndReturnRunsTheHighlightedRow)
{
    openPalette();
    // Lower-case input has to find the capitalised entry, so the filter ignores case. With one row
    // left, that row is the highlighted one and Return needs no arrow key.
    scene.type(QStringLiteral("such"));
    scene.settle(20);
    QObject* list = scene.find(QStringLiteral("paletteList"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->property("count").toInt(), 1); // "→ Suche"
    key(Qt::Key_Return);
    EXPECT_FALSE(paletteShown());
    EXPECT_EQ(section(), Sections::Search);
}

TEST_F(RootViewTest, ArrowsAndReturnOpenAMeeting)
{
    openPalette();
    // The highlight starts on row 0 and the actions fill rows 0 to 7, so nine steps reach row 9,
    // which is meetings()[1]. Up and Down then go to row 8 and back, which shows that both
    // directions move by one. A new palette action shifts these numbers.
    for (int i = 0; i < 9; ++i)
        key(Qt::Key_Down); // past the eight actions to the second meeting
    key(Qt::Key_Up);
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    EXPECT_FALSE(paletteShown());
    EXPECT_EQ(section(), Sections::Meetings);
    ASSERT_TRUE(app->viewModel().selectedMeetingID().has_value());
    EXPECT_EQ(*app->viewModel().selectedMeetingID(), app->viewModel().meetings()[1].id);
}

TEST_F(RootViewTest, DetectedMeetingPromptRecordsOrIgnores)
{
    app->viewModel().setDetectedMeetingAppName(std::string("Zoom"));
    scene.settle(20);
    ASSERT_NE(scene.find(QStringLiteral("detectedMeetingPrompt")), nullptr);
    click(QStringLiteral("ignoreButton"));
    EXPECT_FALSE(app->viewModel().detectedMeetingAppName().has_value());
    EXPECT_EQ(section(), Sections::Home);
    EXPECT_EQ(scene.find(QStringLiteral("detectedMeetingPrompt")), nullptr);

    // The first prompt was used up by Ignore, so the name is set again to bring up a new one for
    // the other button.
    app->viewModel().setDetectedMeetingAppName(std::string("Zoom"));
    scene.settle(20);
    click(QStringLiteral("recordButton"));
    EXPECT_FALSE(app->viewModel().detectedMeetingAppName().has_value());
    EXPECT_EQ(section(), Sections::Meetings);
    ASSERT_TRUE(app->viewModel().selectedMeetingID().has_value());
    scene.settle(50);
    EXPECT_TRUE(app->viewModel().isRecording());
    app->viewModel().stopRecording();
    scene.settle(50);
}

TEST_F(RootViewTest, ConsentReminderEscapeCancelsReturnRecords)
{
    // The reminder comes before the recording: toggling only makes the disclosure pending, and
    // nothing is recorded until it is confirmed.
    app->viewModel().toggleRecording(); // nothing confirmed yet: the reminder is due
    scene.settle(30);
    ASSERT_NE(scene.find(QStringLiteral("disclosureReminder")), nullptr);
    key(Qt::Key_Escape);
    EXPECT_FALSE(app->viewModel().pendingDisclosure());
    EXPECT_FALSE(app->viewModel().isRecording());
    EXPECT_EQ(scene.find(QStringLiteral("disclosureReminder")), nullptr);

    // Escape confirmed nothing and stored nothing, so the same call brings the reminder up a
    // second time.
    app->viewModel().toggleRecording();
    scene.settle(30);
    click(QStringLiteral("disableReminder")); // switched off for good
    key(Qt::Key_Return);
    scene.settle(50);
    EXPECT_TRUE(app->viewModel().isRecording());
    // Comparing with a filled optional tells a stored true from a key that was never written.
    EXPECT_EQ(app->services().defaults().boolean("disableDisclosureReminder"), std::optional<bool>(true));
    app->viewModel().stopRecording();
    scene.settle(50);
    // TearDown fails on any warning still held, so those collected during this test are dropped
    // here.
    scene.clearWarnings();
}

// A recording that cannot start says why on the screen, not only in the log; the banner closes.
TEST(RootViewErrors, AFailedStartIsShownUntilClosed)
{
    FixtureApp app(UiFixtures::meetings(), std::string(), false, FixtureApp::withBusyMicrophone());
    QmlScene scene;
    ASSERT_TRUE(scene.load(rootScene, app.rootProperties())) << scene.warnings().join('\n').toStdString();
    auto* banner = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("rootErrorBanner")));
    ASSERT_NE(banner, nullptr);
    EXPECT_FALSE(banner->isVisible());

    // Home's record button stays where the pointer found it, and in sight: pushed down by the banner
    // it moved, laid over the top it was hidden.
    auto* recordButton = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("homeRecordButton")));
    ASSERT_NE(recordButton, nullptr);
    const auto sceneRect = [](const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    // Taken before the banner shows, as the position the button must still have afterwards.
    const QRectF buttonWas = sceneRect(recordButton);

    // With the reminder off, the toggle goes straight to the start that is meant to fail;
    // otherwise it would stop at the pending disclosure.
    app.services().defaults().set("disableDisclosureReminder", true);
    app.viewModel().toggleRecording();
    ASSERT_TRUE(testsupport::waitForEvents([&] { return banner->isVisible(); }));
    EXPECT_NE(banner->property("message").toString().indexOf(QStringLiteral("Mikrofon belegt")), -1);
    EXPECT_FALSE(app.viewModel().isRecording());
    scene.settle(5);
    const QRectF bannerRect = sceneRect(banner);
    EXPECT_TRUE(sceneRect(recordButton) == buttonWas) << "the record button moved down by "
                                                      << sceneRect(recordButton).top() - buttonWas.top();
    EXPECT_FALSE(bannerRect.intersects(sceneRect(recordButton))) << "the banner hides the record button";

    // A click on the banner stays on it: the recent meeting scrolled under it is not opened.
    QObject* scroll = scene.find(QStringLiteral("homeScroll"));
    ASSERT_NE(scroll, nullptr);
    // Scrolls to the end: with a content height of 1000 and a view height of 700, contentY becomes
    // 300 and the last row ends at the lower edge of the view.
    scroll->setProperty("contentY", scroll->property("contentHeight").toReal() - scroll->property("height").toReal());
    scene.settle(5);
    // A point near the banner's left edge, at half its height, away from its middle.
    const QPoint onBanner = QPointF(bannerRect.left() + 6, bannerRect.center().y()).toPoint();
    const QQuickItem* under = nullptr;
    // The loop has no upper bound of its own. It ends at the first row that contains the point, or
    // at the assertion once an index has no row, so the click below is never made without a
    // meeting under it.
    for (int i = 0; !under; ++i) {
        auto* recent = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("recentMeeting-%1").arg(i)));
        ASSERT_NE(recent, nullptr) << "no recent meeting lies under the banner";
        if (sceneRect(recent).contains(onBanner))
            under = recent;
    }
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, onBanner);
    scene.settle(20);
    EXPECT_EQ(scene.find(QStringLiteral("root"))->property("section").toInt(), Sections::Home) << "the meeting under it opened";

    auto* close = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("rootErrorBannerDismiss")));
    ASSERT_NE(close, nullptr);
    const QPointF centre = close->mapToScene(QPointF(close->width() / 2, close->height() / 2));
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    scene.settle(20);
    EXPECT_FALSE(banner->isVisible());
    // Closing has to clear the error in the view model too, not just hide the banner.
    EXPECT_TRUE(app.viewModel().lastError().empty());
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

} // namespace
} // namespace parlora::ui
