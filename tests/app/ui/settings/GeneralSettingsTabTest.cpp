/*
 * Shows the settings view in a window and checks its general tab against the real services: the
 * autostart entry, the calendar folder and the stored menu bar setting. Clicks go through the
 * scene, and the outcome is read both from the items and from the files or defaults behind them.
 * The login item and the calendar are looked up off the UI thread, so a test must wait for their
 * answers before it reads the result. Tests prepare the disk before loading the window or change
 * it afterwards, depending on whether the first look should see it.
 */
#include <filesystem>
#include <fstream>
#include <vector>

#include <QColor>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/shell/AppServices.h"
#include "app/shell/CalendarService.h"
#include "app/shell/LoginItemService.h"
#include "app/ui/settings/GeneralSettingsModel.h"
#include "app/ui/settings/MenuBarItemSwitch.h"
#include "platform/defaults/UserDefaults.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

namespace fs = std::filesystem;
using screens::FixtureApp;
using screens::QmlScene;

// The object name "settings" lets a test find the GeneralSettingsModel beneath the view.
const QString generalWindow = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 620; height: 480
    SettingsView { objectName: "settings"; services: window.services; compact: true }
}
)");

// Loading is left to each test so that it can arrange files first. The scene is declared after app
// and is therefore destroyed before the services it uses.
class GeneralSettingsTabTest : public ::testing::Test {
protected:
    void SetUp() override { app = std::make_unique<FixtureApp>(screens::UiFixtures::meetings()); }
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    void load() { ASSERT_TRUE(scene.load(generalWindow, app->rootProperties())) << scene.warnings().join('\n').toStdString(); }
    QQuickItem* item(const QString& name) const { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // Settling gives the window time to react and draw, but does not wait for work off the UI
    // thread; clickAndSettle() does that for the login item.
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(30);
    }
    fs::path entry() { return app->services().loginItem().autostartFile(); }
    // The entry is read and written off the UI thread: waits for the answers, then for the drawing.
    void settleEntry()
    {
        // qWaitFor keeps the event loop running, which the answers need to get back to the UI
        // thread. It returns as soon as the look is over; 20 s is just the upper bound.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app->services().loginItem().isLooking(); }, 20000));
        scene.settle(20);
    }
    void clickAndSettle(const QString& name)
    {
        click(name);
        settleEntry();
    }
    bool loginSwitch() const { return item(QStringLiteral("loginItem-switch"))->property("checked").toBool(); }

    std::unique_ptr<FixtureApp> app;
    QmlScene scene;
};

TEST_F(GeneralSettingsTabTest, TheLoginSwitchWritesAndRemovesTheAutostartEntry)
{
    load();
    settleEntry();
    // The starting point has to be "no entry", because a click on a switch that is already on
    // would remove the file instead of writing it.
    ASSERT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(loginSwitch());

    clickAndSettle(QStringLiteral("loginItem-switch"));
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_TRUE(loginSwitch());
    std::ifstream in(entry());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec="), std::string::npos);

    clickAndSettle(QStringLiteral("loginItem-switch"));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(loginSwitch());
    EXPECT_FALSE(item(QStringLiteral("loginItemError"))->isVisible());
}

TEST_F(GeneralSettingsTabTest, ASwitchThatIsOnLooksBrighterThanOneThatIsOff)
{
    load();
    settleEntry();
    // Reads the colour of the switch's indicator. Without an indicator the colour is invalid,
    // which the check on both colours below catches before they are compared.
    const auto track = [this] {
        auto* indicator = qvariant_cast<QQuickItem*>(item(QStringLiteral("loginItem-switch"))->property("indicator"));
        return indicator ? indicator->property("color").value<QColor>() : QColor();
    };
    ASSERT_FALSE(loginSwitch());
    const QColor off = track();
    clickAndSettle(QStringLiteral("loginItem-switch"));
    ASSERT_TRUE(loginSwitch());
    const QColor on = track();
    // Lightness is weighted by alpha because a translucent track lets the dark window through. An
    // off track of lightness 1.0 and alpha 0.1 weighs 0.1, so the on track would have to weigh
    // more than 0.3.
    ASSERT_TRUE(on.isValid() && off.isValid());
    // Drawn over the dark window: the on track stands out, the off one recedes.
    EXPECT_GT(on.lightnessF() * on.alphaF(), off.lightnessF() * off.alphaF() + 0.2)
        << on.name(QColor::HexArgb).toStdString() << " vs " << off.name(QColor::HexArgb).toStdString();
    clickAndSettle(QStringLiteral("loginItem-switch"));
}

TEST_F(GeneralSettingsTabTest, ARefusedRegistrationSpringsBackAndShowsTheSystemsText)
{
    // A file where the autostart folder should be: the entry cannot be written.
    fs::create_directories(entry().parent_path().parent_path());
    // The temporary stream is closed at the end of this statement, so the blocking file is in
    // place before the window loads and the switch is pressed.
    std::ofstream(entry().parent_path()) << "kein Ordner";
    load();
    settleEntry();

    clickAndSettle(QStringLiteral("loginItem-switch"));
    EXPECT_FALSE(loginSwitch());
    QQuickItem* error = item(QStringLiteral("loginItemError"));
    // The pointer is used again after the error has been cleared, to see that the same item is
    // hidden.
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisible());
    EXPECT_FALSE(error->property("text").toString().isEmpty());

    // Switching off what is not registered asks nothing of the system and clears the text.
    auto* general = scene.find(QStringLiteral("settings"))->findChild<GeneralSettingsModel*>();
    ASSERT_NE(general, nullptr);
    // Called on the model because the switch already stands at off; a click would try to register
    // again.
    general->setLoginItemEnabled(false);
    settleEntry();
    EXPECT_FALSE(loginSwitch());
    EXPECT_FALSE(error->isVisible());
    // The parent is still a plain file here. The filesystem library treats a path below a file as
    // not existing, so this is false and does not throw.
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(GeneralSettingsTabTest, AnEntryMadeOutsideShowsWhenTheTabIsShownAgain)
{
    load();
    settleEntry();
    EXPECT_FALSE(loginSwitch());
    fs::create_directories(entry().parent_path());
    // Written after the first look, so the tab does not know of it yet. The text comes from the
    // service's own desktopEntry(), which spares the test any knowledge of the format.
    std::ofstream(entry()) << LoginItemService::desktopEntry("/usr/bin/parlora").toStdString();

    // Leaving the tab needs no wait; coming back starts the new look, so that click is the one
    // that waits for the entry.
    click(QStringLiteral("settingsSegment-privacy"));
    clickAndSettle(QStringLiteral("settingsSegment-general"));
    EXPECT_TRUE(loginSwitch());
}

TEST_F(GeneralSettingsTabTest, TheCalendarButtonAsksTheCalendarService)
{
    load();
    CalendarService& calendar = app->services().calendar();
    // Watches from before the first press, so that a signal from either press is counted.
    QSignalSpy asked(&calendar, &CalendarService::authorizedChanged);
    // A calendar file in the data folder is what access means here.
    const fs::path folder = app->services().applicationSupport() / "Parlora" / "calendars";
    // Before a calendar exists the press says what is missing; afterwards that access is there. The
    // calendars are looked at off the UI thread: the answer follows the press.
    click(QStringLiteral("calendarAccess"));
    auto* status = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("calendarStatus")));
    ASSERT_NE(status, nullptr);
    // Waits until the status begins with the given text. The two expected texts begin differently,
    // so the old answer cannot pass for the new one.
    const auto says = [&](const char* text) {
        return QTest::qWaitFor([&] { return status->property("text").toString().startsWith(QString::fromUtf8(text)); }, 20000);
    };
    EXPECT_TRUE(says("Kein lesbarer Kalender gefunden.")) << status->property("text").toString().toStdString();
    scene.settle(20);
    EXPECT_TRUE(status->isVisible());
    fs::create_directories(folder);
    // The stream closes here, so the file is complete before the second press makes the service
    // look again.
    std::ofstream(folder / "team.ics") << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";
    click(QStringLiteral("calendarAccess"));
    EXPECT_TRUE(says("Zugriff erteilt")) << status->property("text").toString().toStdString();
    EXPECT_TRUE(calendar.authorized());
    // Two presses but one signal: the first look found no calendar and so changed nothing, the
    // second turned access on.
    EXPECT_EQ(asked.count(), 1);
}

TEST_F(GeneralSettingsTabTest, TheTrayIconFollowsTheMenuBarSwitch)
{
    // Declared before the switch object, whose callback keeps a reference to it.
    std::vector<bool> calls;
    // Uses the same defaults as the tab. That is the whole link between them: the click stores a
    // value and this object reports it through the callback.
    MenuBarItemSwitch tray(app->services().defaults(), [&calls](bool visible) { calls.push_back(visible); });
    EXPECT_EQ(calls, std::vector<bool>{true}) << "shown from the start with empty settings";

    load();
    click(QStringLiteral("showMenuBarItem-switch"));
    EXPECT_EQ(app->services().defaults().boolean("showMenuBarItem"), false);
    // The whole list is compared, so a repeated report of the same state would fail as well.
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_FALSE(tray.isShown());
    click(QStringLiteral("showMenuBarItem-switch"));
    EXPECT_EQ(calls, (std::vector<bool>{true, false, true}));

    // A program started with the switch off never shows the icon.
    std::vector<bool> later;
    MenuBarItemSwitch off(app->services().defaults(), [&later](bool visible) { later.push_back(visible); });
    app->services().defaults().set("showMenuBarItem", false);
    scene.settle(20);
    EXPECT_EQ(later.back(), false);
}

} // namespace
} // namespace parlora::ui
