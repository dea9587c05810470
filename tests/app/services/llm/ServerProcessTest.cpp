#include "app/services/llm/ServerProcess.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/support/ProcessThreads.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A child that ignores SIGTERM from its first instruction on: the ignored signal is inherited.
std::shared_ptr<ServerProcess> launchIgnoringTerm(const char* script) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    auto process = ServerProcess::launch("/bin/sh", {"-c", script}, {});
    ::sigaction(SIGTERM, &previous, nullptr);
    return process;
}

// The watcher of a process is the object's own: no thread of it outlives the object, whether the
// process was left running, was asked to end, or ended by itself.
TEST(ServerProcessTest, NoThreadOutlivesTheObject) {
    struct Case {
        const char* name;
        const char* script;
        bool terminate;
        bool stillRunsAfterwards;
    } cases[] = {
        {"left running", "exec sleep 30", false, true},
        // Ignores SIGTERM: the kill after the grace ends it, before the object is gone.
        {"terminated, killed after the grace", "exec sleep 30", true, false},
        {"ended by itself", "exit 3", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = testsupport::threadIds();
        auto process = c.terminate ? launchIgnoringTerm(c.script) : ServerProcess::launch("/bin/sh", {"-c", c.script}, {});
        const pid_t pid = process->pid();
        if (c.terminate) process->terminate(100ms);
        if (!c.stillRunsAfterwards && !c.terminate) {
            ASSERT_TRUE(process->waitForExit(10s));
        }
        process.reset();
        EXPECT_TRUE(testsupport::threadsStartedSince(before).empty());
        EXPECT_EQ(processExists(pid), c.stillRunsAfterwards) << "a process that ended is reaped, one left running is not touched";
        if (c.stillRunsAfterwards) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

TEST(ServerProcessTest, ATerminationThatIsObeyedSendsNoKillAndASecondDoesNotPutItOff) {
    auto obeying = ServerProcess::launch("/bin/sh", {"-c", "exec sleep 30"}, {});
    obeying->terminate(10s);
    const auto status = obeying->waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_FALSE(obeying->isRunning());

    auto ignoring = launchIgnoringTerm("exec sleep 30");
    ignoring->terminate(50ms);
    ignoring->terminate(1h);
    const auto killed = ignoring->waitForExit(10s);
    ASSERT_TRUE(killed);
    EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
}

} // namespace
} // namespace parlora
