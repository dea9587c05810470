// A sync in a task of its own answers as the system's own sync does, and leaves no process behind.
#include "platform/foundation/DiskSync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(DiskSync, AnswersAsTheSystemsSyncAndLeavesNoTaskBehind)
{
    char folder[] = "/tmp/parlora-disksync-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/data";
    const int written = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(written, 0);
    ASSERT_EQ(::write(written, "audio", 5), 5);
    const int folderFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);

    const struct {
        const char* name;
        int fd;
        bool dataOnly;
        int expected;
    } cases[] = {
        {"a file", written, false, 0},
        {"a file's data", written, true, 0},
        {"a folder", folderFd, false, 0},
        {"a pipe, which has nothing to sync", pipeFds[0], false, EINVAL},
        {"a closed descriptor", 1 << 20, false, EBADF},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::syncToDisk(c.fd, c.dataOnly), c.expected) << c.name;

    // Every task was reaped: this process has no child left.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(folderFd);
    ::close(written);
    ::unlink(file.c_str());
    ::rmdir(folder);
}

} // namespace
