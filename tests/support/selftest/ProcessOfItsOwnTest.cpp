// A child of a test's that waits in the kernel for a folder the test holds ends once it is killed and
// that folder let go: the test goes on, and fails on what it saw, instead of waiting for itself.
#include "tests/support/ProcessOfItsOwn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "testing/ChildProcess.h"
#include "testing/FuseHangingFolder.h"
#include "tests/support/Polling.h"
#include "tests/support/SkipUnlessCI.h"

namespace {

using namespace std::chrono_literals;

TEST(ProcessOfItsOwn, AChildThatSyncsInAFolderTheTestHoldsIsLetGoBeforeItIsWaitedFor)
{
    testsupport::FuseHangingFolder disk(testsupport::toolPath("hung_folder"), 0ms);
    if (!disk.available()) SKIP_UNLESS_CI("no FUSE test folder: " << disk.reason());
    disk.holdSyncs();
    const std::filesystem::path file = disk.folder() / "track.wav";
    constexpr int notYet = -2;
    std::atomic<int> status{notYet};
    // Its own sync, as a program does whose helper cannot be run: the folder's daemon has taken it,
    // and only the folder's answer ends it, a kill or not.
    std::thread waiting([&] {
        status = testsupport::inAProcessOfItsOwn(
            [&] {
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                return fd >= 0 && ::fsync(fd) == 0 ? 0 : 3;
            },
            [&] { disk.letEverythingGo(); }, 10s);
    });
    const bool returned = testsupport::waitFor([&] { return status != notYet; }, 60s);
    // Else the wait goes on in the kernel: let it end, so that this test fails instead of hanging.
    if (!returned) disk.letEverythingGo();
    waiting.join();
    EXPECT_TRUE(returned) << "the child was waited for while the folder still held its sync";
    EXPECT_EQ(status, -1) << "the child ended by itself: its sync was not held";
    EXPECT_GE(disk.syncsBegun(), 1) << "the child was killed before its sync: the case is not shown";
}

} // namespace
