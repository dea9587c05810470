#include <filesystem>

#include <gtest/gtest.h>

#include "app/shell/LoginItemService.h"
#include "testing/TempDir.h"

namespace parlora {
namespace {

TEST(LoginItemServiceTest, SwitchingOnWritesTheAutostartEntryAndOffRemovesIt) {
    testsupport::TempDir temp;
    const auto file = temp / "config/autostart/parlora.desktop";
    LoginItemService service({.autostartFile = file, .executable = "/opt/Parlora Test/bin/parlora"});
    EXPECT_FALSE(service.isEnabled());

    service.setEnabled(true);
    EXPECT_TRUE(service.isEnabled());
    EXPECT_FALSE(service.lastError());
    const std::string entry = testsupport::readFile(file);
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec=\"/opt/Parlora Test/bin/parlora\"\n"), std::string::npos) << entry;

    // Already on: nothing is written again, and the state is read back from the file.
    testsupport::writeFile(file, entry + "# kept\n");
    service.setEnabled(true);
    EXPECT_NE(testsupport::readFile(file).find("# kept"), std::string::npos);

    // A second service over the same file sees what the first did.
    EXPECT_TRUE(LoginItemService({.autostartFile = file, .executable = "/x"}).isEnabled());

    service.setEnabled(false);
    EXPECT_FALSE(service.isEnabled());
    EXPECT_FALSE(std::filesystem::exists(file));
    service.setEnabled(false); // not needed: no error
    EXPECT_FALSE(service.lastError());
}

TEST(LoginItemServiceTest, AnEntrySwitchedOffByTheDesktopReadsAsOff) {
    testsupport::TempDir temp;
    for (const char* key : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        testsupport::writeFile(temp / "parlora.desktop", std::string("[Desktop Entry]\nExec=parlora\n") + key + "\n");
        EXPECT_FALSE(LoginItemService({.autostartFile = temp / "parlora.desktop", .executable = "/p"}).isEnabled()) << key;
    }
}

TEST(LoginItemServiceTest, AFolderThatCannotBeWrittenGivesLastErrorAndStaysOff) {
    testsupport::TempDir temp;
    // A file where the autostart folder should be: no folder can be made, as root or not.
    testsupport::writeFile(temp / "autostart", "not a folder");
    LoginItemService service({.autostartFile = temp / "autostart/parlora.desktop", .executable = "/p"});
    service.setEnabled(true);
    EXPECT_FALSE(service.isEnabled());
    ASSERT_TRUE(service.lastError());
    EXPECT_FALSE(service.lastError()->isEmpty());

    // A later change that is not needed clears the error.
    service.setEnabled(false);
    EXPECT_FALSE(service.lastError());
}

TEST(LoginItemServiceTest, ExecQuotesReservedCharacters) {
    const QString entry = LoginItemService::desktopEntry("/home/a\"b/$x/parlora");
    EXPECT_TRUE(entry.contains(QStringLiteral("Exec=\"/home/a\\\\\"b/\\\\$x/parlora\"\n"))) << entry.toStdString();
}

} // namespace
} // namespace parlora
