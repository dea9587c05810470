// The atomic write's clean-up where the program's end cuts its sync off: the temporary the disk
// helper still syncs is left alone, since its removal would wait in the kernel for that sync and hold
// the ending process; the next start's sweep takes it once the helper has let go of it.
#include "app/model/FileIO.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/DiskSync.h"
#include "platform/foundation/TemporaryFiles.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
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

TEST(FileIO, AWriteWhoseSyncTheEndCutOffLeavesItsTemporaryToTheHelperAndTheNextSweep)
{
    testsupport::FuseHangingFolder disk(testsupport::toolPath("hung_folder"), 0ms);
    if (!disk.available()) SKIP_UNLESS_CI("no FUSE test folder: " << disk.reason());
    testsupport::writeFile(disk.source() / "meeting.json", "old");
    disk.holdSyncs();

    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        std::atomic<int> error{-1};
        std::thread([&] {
            try {
                writeFileAtomically(disk.folder() / "meeting.json", "new");
                error = 0;
            } catch (const std::system_error& failure) {
                error = failure.code().value();
            }
        }).detach();
        if (!testsupport::waitFor([&] { return disk.syncsBegun() >= 1; }, 60s)) ::_exit(4);
        // As the program's end does (ProcessEnd).
        platform::diskhelper::programEnds();
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            struct stat info {};
            const int each = std::stoi(entry.path().filename());
            if (::fstat(each, &info) == 0 && S_ISSOCK(info.st_mode)) ::shutdown(each, SHUT_RDWR);
        }
        if (!testsupport::waitFor([&] { return error != -1; }, 30s)) ::_exit(7);
        ::_exit(error == platform::syncCutOffByTheEnd ? 0 : 8);
    }
    int status = -1;
    const bool ended = testsupport::waitFor([&] { return ::waitpid(writer, &status, WNOHANG) == writer; }, 30s);
    if (!ended) {
        // Its thread holds the folder as well: nothing of it can be looked at until the sync ends.
        disk.releaseSyncs();
        ::waitpid(writer, &status, 0);
        FAIL() << "a thread of the process waited in the kernel behind the helper's sync";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(temporariesIn(disk.source()).size(), 1U) << "the temporary the helper syncs was removed";
    // The helper still holds it: a sweep now leaves it (and never waits for it).
    EXPECT_EQ(platform::tempfiles::removeStaleTemporaries(disk.folder(), platform::tempfiles::Patterns::ownMarkOnly), 0);
    disk.releaseSyncs();
    EXPECT_EQ(testsupport::readFile(disk.source() / "meeting.json"), "old");

    // Once the helper is done with it, the next start's sweep takes it.
    EXPECT_TRUE(testsupport::waitFor([&] {
        return platform::tempfiles::removeStaleTemporaries(disk.folder(), platform::tempfiles::Patterns::ownMarkOnly) == 1;
    }, 60s));
    EXPECT_TRUE(temporariesIn(disk.source()).empty());
}

} // namespace
} // namespace parlora
