#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/Polling.h"

namespace testsupport {

// Runs `write` over and over in a child process and ends the child with SIGKILL at a random moment
// (within `longest`), `kills` times in a row: what a crash or a power cut does to a writer. The
// children share nothing with the test but the files. Returns how many children were killed
// (rather than having ended on their own).
inline int killWhileWriting(int kills, const std::function<void()>& write, unsigned seed = 7,
                            std::chrono::microseconds longest = std::chrono::microseconds(6000))
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(100, longest.count());
    int killed = 0;
    for (int i = 0; i < kills; ++i) {
        const pid_t child = ::fork();
        if (child < 0)
            break;
        if (child == 0) {
            try {
                for (;;)
                    write();
            } catch (...) {
            }
            ::_exit(3);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        killed += WIFSIGNALED(status) ? 1 : 0;
    }
    return killed;
}

// Waits until no process holds a writer's lock on a file in `folder`. A killed writer's disk helper
// may still sync the temporary it was given, and holds it until then: no sweep takes a file whose sync
// runs (its removal would wait in the kernel for that sync), so a sweep is looked at only after this.
// False when `limit` passes first.
inline bool waitUntilNoWriterHolds(const std::filesystem::path& folder,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto unheld = [&] {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            const int fd = ::open(entry->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            const bool free = fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!free)
                return false;
        }
        return true;
    };
    return waitFor(unheld, limit);
}

} // namespace testsupport
