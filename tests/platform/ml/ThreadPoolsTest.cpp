#include "platform/ml/ThreadPools.h"

#include <gtest/gtest.h>
#include <ATen/Parallel.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <omp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    return CPU_COUNT(&set);
}

// OpenBLAS shares one team size between all threads; a thread that asked with another size would
// re-size its buffers under a product running on another thread. libtorch gives each new thread its
// own idea of the core count at its first parallel loop, so the layer must have set one for all.
TEST(ThreadPools, EveryThreadComputesWithTheCpusTheProcessMayUse) {
    const char* userThreads = std::getenv("OMP_NUM_THREADS");
    if (userThreads && *userThreads) GTEST_SKIP() << "OMP_NUM_THREADS is set; the user's count stands";
    platform::ThreadPools::configure();
    int threadTeam = 0;
    std::thread([&threadTeam] {
        at::internal::lazy_init_num_threads();
        threadTeam = omp_get_max_threads();
    }).join();
    EXPECT_EQ(threadTeam, affinityCpus());
}

// A limited prediction computes on its own thread alone, and the thread's own count comes back after.
TEST(ThreadPools, ATeamLimitHoldsWhileItLivesAndNoLonger) {
    platform::ThreadPools::configure();
    std::thread([] {
        const int before = [] {
            at::internal::lazy_init_num_threads();
            return omp_get_max_threads();
        }();
        {
            const platform::ThreadPools::TeamLimit limit(1);
            EXPECT_EQ(omp_get_max_threads(), 1);
            EXPECT_EQ(at::get_num_threads(), 1);
        }
        EXPECT_EQ(omp_get_max_threads(), before);
        {
            const platform::ThreadPools::TeamLimit none(0);
            EXPECT_EQ(omp_get_max_threads(), before);
        }
    }).join();
}

// Programs that keep every CPU busy, gone with the object.
class BusyPrograms {
public:
    explicit BusyPrograms(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1UL;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyPrograms() {
        for (const pid_t pid : pids_) kill(pid, SIGKILL);
        for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    BusyPrograms(const BusyPrograms&) = delete;
    BusyPrograms& operator=(const BusyPrograms&) = delete;

private:
    std::vector<pid_t> pids_;
};

// While other programs keep this process's CPUs busy, idle workers must not spin: a spinning worker
// takes the CPU from the very thread its team waits for (two test programs on two cores took forty
// times as long as one). Wide predictions notice the load within a second.
TEST(ThreadPools, IdleWorkersSpinOnlyBrieflyWhileOtherProgramsKeepTheCpusBusy) {
    platform::ThreadPools::configure();
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "teams of one thread: nothing spins";
    const BusyPrograms busy(affinityCpus());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!platform::ThreadPools::spinsThrottled() && std::chrono::steady_clock::now() < deadline) {
        const platform::ThreadPools::TeamLimit none(0);
        const platform::ThreadPools::WideTurn turn;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(platform::ThreadPools::spinsThrottled());
}

} // namespace
