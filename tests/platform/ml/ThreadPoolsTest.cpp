#include "platform/ml/ThreadPools.h"

#include <gtest/gtest.h>
#include <ATen/Parallel.h>

#include <torch/torch.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include <omp.h>
#include <sched.h>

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

int processThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Work that libtorch spreads over the calling thread's team.
void computeOnTheTeam() {
    const at::Tensor values = at::ones({int64_t{1} << 24});
    EXPECT_EQ(values.sum().item<double>(), static_cast<double>(int64_t{1} << 24));
}

// Steps of a stepwise model find their team still there; when the steps end, the workers go and burn
// nothing. Any other prediction lets them go at once.
TEST(ThreadPools, StepwisePredictionsKeepTheirWorkersUntilReleased) {
    platform::ThreadPools::configure();
    std::thread([] {
        at::internal::lazy_init_num_threads();
        if (at::get_num_threads() < 2) GTEST_SKIP() << "one CPU: no team to keep";
        const int alone = processThreads();

        computeOnTheTeam();
        platform::ThreadPools::afterPrediction(0.005, /*stepwise=*/true);
        EXPECT_GT(processThreads(), alone) << "the next step would start its team anew";

        platform::ThreadPools::releaseWorkers();
        EXPECT_EQ(processThreads(), alone);
        const double before = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LT(processCpuSeconds() - before, 0.008) << "seconds of CPU spent by released workers in 0.3 s";

        computeOnTheTeam();
        platform::ThreadPools::afterPrediction(0.005, /*stepwise=*/false);
        EXPECT_EQ(processThreads(), alone);
        platform::ThreadPools::releaseWorkers(); // nothing kept: nothing to do
        EXPECT_EQ(processThreads(), alone);
    }).join();
}

} // namespace
