#pragma once

// Internal to platform/ml: splits the rows of a one-token operator (RowProducts, the single-query
// attention) over a few helper threads of this layer's own, instead of an OpenMP team. An OpenMP
// region ends at a barrier that waits for every thread of the team, so one worker the scheduler has
// put aside delays each of the tens of regions in a decoder step; on a busy machine a step then takes
// many times as long as on one thread. Here the caller claims chunks of rows itself, helpers join
// while chunks are left, and the caller waits only for chunks a helper has already begun.

#include <cstdint>
#include <functional>

namespace platform {

struct RowWorkers {
    // Calls body(begin, end) for consecutive chunks covering [0, count), each of at least `grain` rows
    // (the last may be shorter), on the calling thread and on idle helpers. Helpers serve one caller
    // at a time; a caller that finds them busy computes alone. `body` must not throw.
    static void run(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body);
    // Threads a run may use, the caller included: the CPUs the process may use (or OMP_NUM_THREADS),
    // at most four. The products these operators split are memory-bound; four threads reach the
    // memory's bandwidth on the machines measured, and more would only add idle spinning.
    static int threads();
    // The helpers' thread name.
    static constexpr const char* threadName = "row-helper";
};

} // namespace platform
