#include "app/shell/ProcessEnd.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/DiskSync.h"
#include "testing/TempDir.h"
#include "tests/support/Polling.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;

// Whether the peer of `fd` has let go: a read finds the end at once.
bool peerHasLetGo(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return false;
    char byte;
    return ::read(fd, &byte, 1) == 0;
}

// A process whose end is held (a thread the kernel keeps in a sync of a slow disk): once it has let
// go, its sockets and pipes are closed for everyone else and the instance's files are gone, while it
// still lives; its regular files stay open, since letting one go on a FUSE disk waits for its sync;
// and no sync starts any more.
TEST(ProcessEnd, LetsGoOfSocketsPipesAndTheInstanceFilesButKeepsRegularFiles) {
    testsupport::TempDir folder;
    const auto lockFile = folder / "parlora.lock";
    const auto socketFile = folder / "parlora.socket";
    const auto regular = folder / "meeting.json";
    std::ofstream(lockFile) << "1\n";
    std::ofstream(socketFile) << "";
    int sockets[2], pipe[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    ASSERT_EQ(::pipe(pipe), 0);
    const int file = ::open(regular.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(sockets[1]);
        ::close(pipe[0]);
        ProcessEnd end;
        end.setInstanceFiles(lockFile, socketFile);
        end.letGo();
        end.letGo(); // the other road, later: nothing more
        // A sync asked after the release starts no disk helper, nor waits in the kernel itself.
        const bool syncRefused = platform::syncToDisk(file) == platform::syncCutOffByTheEnd;
        // Written through the file kept open: the test learns that the release is done.
        const std::string done = syncRefused ? "let go\n" : "a sync ran after the release\n";
        [[maybe_unused]] const auto written = ::write(file, done.data(), done.size());
        for (;;) ::pause();
    }
    ::close(sockets[0]);
    ::close(pipe[1]);
    ::close(file);
    const bool released = testsupport::waitFor([&] {
        std::ifstream in(regular);
        std::string line;
        return std::getline(in, line) && line == "let go";
    }, 20s);
    EXPECT_TRUE(released) << "the regular file was closed, or the release never ended";
    EXPECT_TRUE(peerHasLetGo(sockets[1]));
    EXPECT_TRUE(peerHasLetGo(pipe[0]));
    EXPECT_FALSE(std::filesystem::exists(lockFile));
    EXPECT_FALSE(std::filesystem::exists(socketFile));
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the process had ended";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(sockets[1]);
    ::close(pipe[0]);
}

// The end itself: the status given, whichever road calls it.
TEST(ProcessEnd, EndsWithTheStatusGiven) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ProcessEnd end;
        end.exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

} // namespace
} // namespace parlora
