#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/Polling.h"

namespace testsupport {

// Runs `steps` in a child made by fork, as the program's quit runs in a process of its own, and waits
// for its end until `deadline`: its exit status, or -1 where it did not end by itself by then, was
// killed, or died of a signal. A child that waits in the kernel for a folder the test holds (its sync
// of a FUSE folder whose syncs are held, already taken by the folder's daemon) cannot end, not even
// killed, before that folder lets it go: `letGo` runs after the kill, before the wait, and lets go of
// every folder the test holds (FuseHangingFolder::letEverythingGo), so the test fails instead of
// waiting for itself.
template <typename Steps>
int inAProcessOfItsOwn(Steps&& steps, const std::function<void()>& letGo = {},
                       std::chrono::milliseconds deadline = std::chrono::seconds(60))
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(steps());
    if (child < 0) return -1;
    int status = -1;
    if (!waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, deadline)) {
        ::kill(child, SIGKILL);
        if (letGo) letGo();
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testsupport
