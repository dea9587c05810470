// disk_sync_probe <file> [<command>]: writes the file and syncs it twice as the program does, then says
// on standard output whether the sync ran in the disk helper ("helper" or "thread") and its result;
// exits 0 when the file is synced. With a command, runs it (sh -c) after that, and then syncs the file
// once more in a child made by fork, which starts a helper of its own, and says the same of that sync
// after "child ". The disk helper's tests run copies of it from places of their choosing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/DiskSync.h"

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "synced", 6) != 6)
        return 3;
    // Twice: what the first sync finds out about the helper holds for the second.
    const int first = platform::syncToDisk(fd);
    const int result = first != 0 ? first : platform::syncToDisk(fd);
    std::printf("%s %d\n", platform::diskhelper::syncsRunInTheHelper() ? "helper" : "thread", result);
    std::fflush(stdout);
    if (argc == 3) {
        if (std::system(argv[2]) != 0)
            return 4;
        const pid_t child = ::fork();
        if (child == 0) {
            const int again = platform::syncToDisk(fd);
            std::printf("child %s %d\n", platform::diskhelper::syncsRunInTheHelper() ? "helper" : "thread", again);
            std::fflush(stdout);
            ::_exit(again == 0 ? 0 : 1);
        }
        int status = -1;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 5;
    }
    ::close(fd);
    return result == 0 ? 0 : 1;
}
