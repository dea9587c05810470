// Started by ThreadsAtExitTest as a program of its own: starts the layer's threads (the row helpers,
// and the spin throttle's parking thread while forked programs keep the CPUs busy), leaves a thread
// sharing rows when main returns, and writes from its last exit handler which of the layer's threads
// are still there. Usage: ml_threads_exit_probe REPORT_FILE

#include "platform/ml/RowWorkers.h"
#include "platform/ml/ThreadPools.h"
#include "tests/support/Polling.h"
#include "tests/support/ProcessCpu.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string reportPath;
bool parked = false;
std::atomic<long> wrongRows{0};

int threadsNamed(const char* name) { return testsupport::namedThreadsCpu(name).threads; }

// Runs after the layer's own exit handlers, which were registered after it.
void report() {
    // A joined thread leaves /proc a moment after its join returns.
    testsupport::waitFor([] { return threadsNamed(platform::RowWorkers::threadName) == 0; }, std::chrono::seconds(2));
    testsupport::waitFor([] { return threadsNamed(platform::ThreadPools::parkingThreadName) == 0; },
                         std::chrono::seconds(2));
    if (FILE* file = std::fopen(reportPath.c_str(), "w")) {
        std::fprintf(file, "parked=%d row-helper=%d omp-parking=%d wrong-rows=%ld\n", parked ? 1 : 0,
                     threadsNamed(platform::RowWorkers::threadName), threadsNamed(platform::ThreadPools::parkingThreadName),
                     wrongRows.load());
        std::fclose(file);
    }
}

void shareRows(std::vector<int>& rows) {
    std::fill(rows.begin(), rows.end(), 0);
    platform::RowWorkers::run(static_cast<int64_t>(rows.size()), 64, [&rows](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) ++rows[static_cast<std::size_t>(row)];
    });
    for (const int seen : rows)
        if (seen != 1) wrongRows.fetch_add(1);
}

// Keeps the CPUs busy until the throttle parks its team (at most five seconds).
void parkTheThrottle() {
    platform::ThreadPools::configure();
    if (omp_get_max_threads() < 2) return; // teams of one thread: nothing to throttle
    std::vector<pid_t> busy;
    for (int i = 0; i < platform::ThreadPools::usableCpus(); ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1UL;
        }
        if (pid > 0) busy.push_back(pid);
    }
    parked = testsupport::waitFor(
        [] {
            const platform::ThreadPools::TeamLimit none(0);
            const platform::ThreadPools::WideTurn turn;
            return platform::ThreadPools::spinsThrottled();
        },
        std::chrono::seconds(5));
    for (const pid_t pid : busy) kill(pid, SIGKILL);
    for (const pid_t pid : busy) waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    reportPath = argv[1];
    std::atexit(report);
    std::vector<int> rows(100000);
    shareRows(rows);
    parkTheThrottle();
    // Still sharing rows while the process exits: its runs must neither crash nor hold the exit up.
    static std::atomic<bool> started{false};
    new std::thread([] {
        std::vector<int> rows(100000);
        for (;;) {
            shareRows(rows);
            started.store(true);
        }
    });
    testsupport::waitFor([] { return started.load(); });
    return 0;
}
