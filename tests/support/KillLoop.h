#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace testsupport
