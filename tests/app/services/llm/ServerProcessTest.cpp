#include "app/services/llm/ServerProcess.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <csignal>
#include <string>
#include <thread>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Polls a descriptor of the process, opened while it runs, until the process has ended.
bool endsWithin(pid_t pid, std::chrono::milliseconds timeout) {
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) return errno == ESRCH;
    pollfd end{descriptor, POLLIN, 0};
    const bool ended = ::poll(&end, 1, int(timeout.count())) == 1;
    ::close(descriptor);
    return ended;
}

// The signals waiting for the process (to it or to its whole group), as /proc says.
std::uint64_t pendingSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::uint64_t pending = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) pending |= std::stoull(line.substr(7), nullptr, 16);
    return pending;
}

constexpr std::uint64_t bitOf(int signal) { return std::uint64_t(1) << (signal - 1); }

// The watcher of a process is the object's own: no thread of it outlives the object, whether the
// process was left running, was asked to end, or ended by itself. One left running is asked to end
// (SIGTERM) when the watcher ends: nothing the object started outlives it unowned.
TEST(ServerProcessTest, NoThreadOutlivesTheObject) {
    struct Case {
        const char* name;
        const char* script;
        bool terminate;
        bool endsAfterwards; // left running by the object: ends with SIGTERM once the object is gone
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
        if (!c.endsAfterwards && !c.terminate) {
            ASSERT_TRUE(process->waitForExit(10s));
        }
        process.reset();
        EXPECT_TRUE(testsupport::threadsStartedSince(before).empty());
        if (c.endsAfterwards) {
            const bool ended = endsWithin(pid, 30s);
            EXPECT_TRUE(ended) << "a process the object left running outlives it";
            int status = 0;
            if (!ended) ::kill(pid, SIGKILL);
            // Still this process's child, unreaped: the object that would have reaped it is gone.
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "asked to end, not killed";
        } else {
            EXPECT_FALSE(processExists(pid)) << "a process that ended is reaped";
        }
    }
}

// The program starts its server from a worker thread that ends long before the program does: the
// process outlives the thread that launched it, and is sent nothing when that thread ends.
TEST(ServerProcessTest, AProcessOutlivesTheThreadThatLaunchedIt) {
    std::shared_ptr<ServerProcess> process;
    long launcher = 0;
    std::thread([&] {
        launcher = long(::syscall(SYS_gettid));
        // Blocked, a SIGTERM the thread's end sends would stay pending in the child for the test to see.
        sigset_t term;
        ::sigemptyset(&term);
        ::sigaddset(&term, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
        process = ServerProcess::launch("/bin/sh", {"-c", "exec sleep 30"}, {});
    }).join();
    ASSERT_TRUE(process);
    // The join may come back before the kernel is done with the thread; its entry goes last.
    const std::filesystem::path entry = "/proc/self/task/" + std::to_string(launcher);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(std::filesystem::exists(entry)) << "the launching thread never ended";

    EXPECT_TRUE(process->isRunning());
    EXPECT_EQ(pendingSignals(process->pid()) & bitOf(SIGTERM), 0u) << "the launching thread's end asked the process to end";
    process->terminate(100ms);
    EXPECT_TRUE(process->waitForExit(30s));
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
