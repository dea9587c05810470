#include "platform/ml/ThreadPools.h"

#include <gtest/gtest.h>
#include <ATen/Parallel.h>

#include <cstdlib>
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

} // namespace
