// The atomic writes' clean-up where the program's end cuts their sync off: the temporary the disk
// helper still syncs is left alone, since its removal would wait in the kernel for that sync and hold
// the ending process; the next start's sweep takes it once the helper has let go of it. The meeting
// files' writer, and the two stores that write their files their own way (settings, reminder lists).
#include "app/model/FileIO.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/calendar/ICalFile.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/DiskSync.h"
#include "platform/foundation/TemporaryFiles.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "tests/support/EndOfTheProgram.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/Polling.h"
#include "tests/support/SkipUnlessCI.h"

namespace parlora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> temporariesIn(const fs::path& folder)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".parlora-tmp-") != std::string::npos) found.push_back(entry.path());
    return found;
}

// The error a write ended with: 0, or the number of the system_error it threw.
int errorOf(const std::function<void()>& write)
{
    try {
        write();
        return 0;
    } catch (const std::system_error& failure) {
        return failure.code().value();
    }
}

TEST(FileIO, AWriteWhoseSyncTheEndCutOffLeavesItsTemporaryToTheHelperAndTheNextSweep)
{
    const struct {
        const char* name;
        const char* file;
        std::function<void(const fs::path&)> write;
        // Whether the writer says the cut, or only logs it.
        bool throws;
    } cases[] = {
        {"a meeting file", "meeting.json", [](const fs::path& file) { writeFileAtomically(file, "new"); }, true},
        {"the settings", "defaults.json", [](const fs::path& file) { platform::UserDefaults(file).set("whisperLanguage", "de"); },
         false},
        {"a reminder list", "reminders.ics", [](const fs::path& file) { platform::writeFileAtomically(file, "new"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FuseHangingFolder disk(testsupport::toolPath("hung_folder"), 0ms);
        if (!disk.available()) SKIP_UNLESS_CI("no FUSE test folder: " << disk.reason());
        const fs::path file = disk.folder() / c.file;
        disk.holdSyncs();

        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            std::atomic<int> error{-1};
            std::thread([&] { error = errorOf([&] { c.write(file); }); }).detach();
            if (!testsupport::waitFor([&] { return disk.syncsBegun() >= 1; }, 60s)) ::_exit(4);
            testsupport::endAsTheProgramDoes();
            if (!testsupport::waitFor([&] { return error != -1; }, 30s)) ::_exit(7);
            ::_exit(error == (c.throws ? platform::syncCutOffByTheEnd : 0) ? 0 : 8);
        }
        int status = -1;
        const bool ended = testsupport::waitFor([&] { return ::waitpid(writer, &status, WNOHANG) == writer; }, 30s);
        if (!ended) {
            // Its thread holds the folder as well: nothing of it can be looked at until the sync ends.
            disk.releaseSyncs();
            ::waitpid(writer, &status, 0);
            ADD_FAILURE() << "a thread of the process waited in the kernel behind the helper's sync";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(temporariesIn(disk.source()).size(), 1U) << "the temporary the helper syncs was removed";
        // The helper still holds it: a sweep now leaves it (and never waits for it).
        EXPECT_EQ(platform::tempfiles::removeStaleTemporaries(disk.folder(), platform::tempfiles::Patterns::ownMarkOnly), 0);
        disk.releaseSyncs();
        EXPECT_FALSE(fs::exists(disk.source() / c.file)) << "the cut write was put in place";

        // Once the helper is done with it, the next start's sweep takes it.
        EXPECT_TRUE(testsupport::waitFor([&] {
            return platform::tempfiles::removeStaleTemporaries(disk.folder(), platform::tempfiles::Patterns::ownMarkOnly) == 1;
        }, 60s));
        EXPECT_TRUE(temporariesIn(disk.source()).empty());
    }
}

// A saved file is on the disk once its write returns: its temporary synced before the rename, then
// the folder, which holds the new name. Each with the mode its readers expect: a meeting file the
// user's alone, a reminder list readable by the calendar programs that read the folder.
TEST(FileIO, ASavedFileIsSyncedThenItsFolderAndHasItsMode)
{
    const struct {
        const char* name;
        const char* file;
        std::function<void(const fs::path&)> write;
        fs::perms mode;
    } cases[] = {
        {"a meeting file", "meeting.json", [](const fs::path& file) { writeFileAtomically(file, "new"); }, fs::perms(0600)},
        {"a reminder list", "reminders.ics", [](const fs::path& file) { platform::writeFileAtomically(file, "new"); },
         fs::perms(0644)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FuseHangingFolder disk(testsupport::toolPath("hung_folder"), 0ms);
        if (!disk.available()) SKIP_UNLESS_CI("no FUSE test folder: " << disk.reason());
        fs::create_directories(disk.folder() / "lists");
        c.write(disk.folder() / "lists" / c.file);

        const fs::path placed = disk.source() / "lists" / c.file;
        EXPECT_EQ(testsupport::readFile(placed), "new");
        EXPECT_EQ(fs::status(placed).permissions(), c.mode);
        const std::vector<fs::path> syncs = disk.syncsLog();
        ASSERT_EQ(syncs.size(), 2U);
        EXPECT_NE(syncs[0].filename().string().find(".parlora-tmp-"), std::string::npos)
            << "not the new file before its rename: " << syncs[0];
        EXPECT_EQ(syncs[1], disk.source() / "lists") << "not its folder after";
    }
}

} // namespace
} // namespace parlora
