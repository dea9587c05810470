#pragma once

// Internal to platform/ml: splits the rows of a one-token operator (RowProducts, the single-query
// attention) over helper threads of this layer's own, instead of an OpenMP team. An OpenMP region
// ends at a barrier that waits for every thread of the team, so one worker the scheduler has put
// aside delays each of the tens of regions in a decoder step; on a busy machine a step then takes
// many times as long as on one thread. Here the caller claims chunks of rows itself, helpers join
// while chunks are left, and the caller waits only for chunks a helper has already begun.
// Thread rule: split, stop and the static functions may be called from any thread; a team's helpers
// serve one caller at a time.

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class RowWorkers {
public:
    using Body = std::function<void(int64_t begin, int64_t end)>;

    // A team of `threads` threads, the caller of split included: starts threads - 1 helpers, which
    // the destructor stops and joins.
    explicit RowWorkers(int threads);
    ~RowWorkers();
    RowWorkers(const RowWorkers&) = delete;
    RowWorkers& operator=(const RowWorkers&) = delete;

    // Calls body(begin, end) for consecutive chunks covering [0, count), each of at least `grain` rows
    // (the last may be shorter), on the calling thread and on idle helpers. A caller that finds the
    // helpers busy with another caller's rows, or stopped, computes alone. `body` must not throw.
    void split(int64_t count, int64_t grain, const Body& body);
    // Waits for a split in progress, then stops and joins the helpers; splits after it compute on
    // their caller alone. Later calls do nothing.
    void stop();
    // Helpers running (0 once stopped).
    int helpers() const;
    // Threads a split takes now, the caller included (re-counted from the load a few times a second
    // while splits come).
    int admitted() const;

    // split on the process's team, started at the first run that has rows enough to share and
    // stopped at exit (a run on another thread then finishes first; runs after it compute alone).
    static void run(int64_t count, int64_t grain, const Body& body);
    // Threads the process's team has, the caller included: the CPUs the process may use (its
    // affinity, or OMP_NUM_THREADS where lower), counted once. A one-token decoder step reads about
    // 100 MB of weights and caches; one core reads them at a fraction of what the memory gives all.
    static int threads();
    // Of `threads`, those a split takes while `othersBusyCpus` of the process's `usableCpus` CPUs are
    // busy with other programs or with this process's threads beside the caller and the helpers: one
    // per CPU left idle, at least the caller. The others sleep: a helper waiting on a CPU another
    // thread wants takes it from that thread, and a helper the scheduler has put aside would leave
    // its chunks to the others.
    static int admittedThreads(int threads, int usableCpus, double othersBusyCpus);
    // admitted() of the process's team (1 before it starts).
    static int threadsAdmitted();
    // The helpers' thread name.
    static constexpr const char* threadName = "row-helper";

private:
    class Team;
    // The process's team (none on one thread), started at first use.
    static Team* sharedTeam();
    std::unique_ptr<Team> team_;
};

} // namespace platform
