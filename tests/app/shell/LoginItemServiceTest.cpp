#include <filesystem>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/shell/LoginItemService.h"
#include "testing/QtPolling.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SkipUnlessCI.h"

namespace parlora {
namespace {

// The entry is read and written off the UI thread: waits until every look asked for is answered.
void settle(LoginItemService& service) {
    ASSERT_TRUE(testsupport::waitForEvents([&] { return !service.isLooking(); })) << "a look never ended";
}

// A service over `file` once its first look is done.
bool enabledAtStart(const std::filesystem::path& file) {
    LoginItemService service({.autostartFile = file, .executable = "/x"});
    settle(service);
    return service.isEnabled();
}

TEST(LoginItemServiceTest, SwitchingOnWritesTheAutostartEntryAndOffRemovesIt) {
    testsupport::TempDir temp;
    const auto file = temp / "config/autostart/parlora.desktop";
    LoginItemService service({.autostartFile = file, .executable = "/opt/Parlora Test/bin/parlora"});
    settle(service);
    EXPECT_FALSE(service.isEnabled());

    service.setEnabled(true);
    settle(service);
    EXPECT_TRUE(service.isEnabled());
    EXPECT_FALSE(service.lastError());
    const std::string entry = testsupport::readFile(file);
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec=\"/opt/Parlora Test/bin/parlora\"\n"), std::string::npos) << entry;

    // Already on: nothing is written again, and the state is read back from the file.
    testsupport::writeFile(file, entry + "# kept\n");
    service.setEnabled(true);
    settle(service);
    EXPECT_NE(testsupport::readFile(file).find("# kept"), std::string::npos);

    // A second service over the same file sees what the first did.
    EXPECT_TRUE(enabledAtStart(file));

    service.setEnabled(false);
    settle(service);
    EXPECT_FALSE(service.isEnabled());
    EXPECT_FALSE(std::filesystem::exists(file));
    service.setEnabled(false); // not needed: no error
    settle(service);
    EXPECT_FALSE(service.lastError());
}

TEST(LoginItemServiceTest, AnEntrySwitchedOffByTheDesktopReadsAsOff) {
    testsupport::TempDir temp;
    for (const char* key : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        testsupport::writeFile(temp / "parlora.desktop", std::string("[Desktop Entry]\nExec=parlora\n") + key + "\n");
        EXPECT_FALSE(enabledAtStart(temp / "parlora.desktop")) << key;
    }
}

TEST(LoginItemServiceTest, AFolderThatCannotBeWrittenGivesLastErrorAndStaysOff) {
    testsupport::TempDir temp;
    // A file where the autostart folder should be: no folder can be made, as root or not.
    testsupport::writeFile(temp / "autostart", "not a folder");
    LoginItemService service({.autostartFile = temp / "autostart/parlora.desktop", .executable = "/p"});
    settle(service);
    QSignalSpy changed(&service, &LoginItemService::changed);
    service.setEnabled(true);
    EXPECT_TRUE(service.isEnabled()) << "the switch follows the press while the entry is written";
    settle(service);
    EXPECT_FALSE(service.isEnabled()) << "a refused change falls back";
    EXPECT_EQ(changed.count(), 2);
    ASSERT_TRUE(service.lastError());
    EXPECT_FALSE(service.lastError()->isEmpty());

    // A later change that is not needed clears the error.
    service.setEnabled(false);
    settle(service);
    EXPECT_FALSE(service.lastError());
}

// The settings folder is a share that stops answering: the service's start, the settings tab's
// refresh and a switch return at once; the switch shows the press, and the entry is written once the
// folder answers.
TEST(LoginItemServiceTest, ASettingsFolderThatDoesNotAnswerHoldsNothingOnTheUiThread) {
    testsupport::FuseHangingFolder hanging(testsupport::toolPath("hung_folder"), std::chrono::milliseconds(0));
    if (!hanging.available()) SKIP_UNLESS_CI(hanging.reason());
    std::filesystem::create_directories(hanging.source() / "autostart");
    const auto file = hanging.folder() / "autostart" / "parlora.desktop";
    hanging.hold();
    testsupport::LetGoAtLast watchdog(hanging, std::chrono::seconds(20));
    LoginItemService service({.autostartFile = file, .executable = "/opt/parlora"});
    service.refresh();
    service.setEnabled(true);
    ASSERT_FALSE(watchdog.fired()) << "the entry was looked at on the UI thread";
    EXPECT_TRUE(service.isEnabled());
    EXPECT_TRUE(service.isLooking());
    ASSERT_TRUE(testsupport::waitForEvents([&] { return hanging.held() > 0 || watchdog.fired(); }));
    ASSERT_FALSE(watchdog.fired());
    EXPECT_FALSE(std::filesystem::exists(hanging.source() / "autostart" / "parlora.desktop"));

    hanging.letGo();
    settle(service);
    EXPECT_TRUE(service.isEnabled());
    EXPECT_FALSE(service.lastError());
    EXPECT_TRUE(std::filesystem::exists(hanging.source() / "autostart" / "parlora.desktop"));
}

TEST(LoginItemServiceTest, ExecQuotesReservedCharacters) {
    const QString entry = LoginItemService::desktopEntry("/home/a\"b/$x/parlora");
    EXPECT_TRUE(entry.contains(QStringLiteral("Exec=\"/home/a\\\\\"b/\\\\$x/parlora\"\n"))) << entry.toStdString();
}

} // namespace
} // namespace parlora
