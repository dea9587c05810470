#include "platform/ml/RowWorkers.h"

#include "platform/ml/ThreadPools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace platform {
namespace {

// What all helpers together may burn looking for work after a run before they sleep: the products of
// one decoder step follow each other within tens of microseconds and the steps within a fraction of a
// millisecond, and a sleeping helper takes about as long to wake as a small product takes. The
// budget is shared, so more helpers do not burn more after the last step.
constexpr auto lookoutBudget = std::chrono::microseconds(3000);
// No helper looks out for less than this: a shorter look misses the next step.
constexpr auto shortestLookout = std::chrono::microseconds(400);
constexpr auto longestLookout = std::chrono::microseconds(1000);
// How often a caller asks how busy other programs keep the CPUs.
constexpr auto admissionInterval = std::chrono::milliseconds(250);
// Chunks per admitted thread: whoever is running takes over the share of one that is not.
constexpr int64_t chunksPerThread = 4;

int countThreads() {
    int cpus = ThreadPools::usableCpus();
    // The user's count for the process's compute threads stands here too.
    if (const char* user = std::getenv("OMP_NUM_THREADS"); user && *user) {
        const int asked = std::atoi(user);
        if (asked > 0) cpus = std::min(cpus, asked);
    }
    return std::max(cpus, 1);
}

} // namespace

// One job at a time. `inside` is -1 while no job is open, else the number of helpers working on it:
// a helper enters only an open job, and the caller closes it only when no helper is inside, so no
// helper touches the caller's body after split returns. Helpers numbered `admitted` and above sit
// out (asleep) while other programs keep their CPUs busy.
class RowWorkers::Team {
public:
    explicit Team(int helpers)
        : helperCount_(std::max(helpers, 0)), admitted_(helperCount_), forks_(ThreadPools::forks()) {
        const auto lookout = std::clamp<std::chrono::microseconds>(lookoutBudget / std::max(helperCount_, 1),
                                                                   shortestLookout, longestLookout);
        // POSIX threads rather than std::thread: a forked child drops its parent's handles without
        // joining them, and a std::thread would end the program for that.
        threads_.reserve(static_cast<std::size_t>(helperCount_));
        for (int i = 0; i < helperCount_; ++i) {
            auto start = std::make_unique<Start>(Start{this, i, lookout});
            pthread_t thread{};
            if (pthread_create(&thread, nullptr, &Team::helperMain, start.get()) != 0) {
                // Out of threads: the callers compute alone, as they would on one CPU.
                stop();
                break;
            }
            start.release();
            threads_.push_back(thread);
        }
    }

    ~Team() {
        stop();
        if (ThreadPools::forks() != forks_) (void)signals_.release(); // the parent's; see Signals
    }

    // False when another caller holds the helpers, or they are gone.
    bool split(int64_t count, int64_t grain, const Body& body) {
        // A forked child has none of its parent's threads, and a wake-up might wait for them.
        if (ThreadPools::forks() != forks_ || closing_.load(std::memory_order_relaxed)) return false;
        std::unique_lock<std::mutex> owner(owner_, std::try_to_lock);
        if (!owner || stopped_) return false;
        admitForLoad();
        const int64_t threads = admitted_.load(std::memory_order_relaxed) + 1;
        if (threads < 2) return false;
        body_ = &body;
        count_ = count;
        chunk_ = std::max(grain, (count + chunksPerThread * threads - 1) / (chunksPerThread * threads));
        chunks_ = (count + chunk_ - 1) / chunk_;
        next_.value.store(0, std::memory_order_relaxed);
        inside_.value.store(0, std::memory_order_release);
        generation_.value.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            { const std::lock_guard<std::mutex> lock(signals_->wake); }
            signals_->woken.notify_all();
        }
        work();
        int expected = 0;
        // Only chunks a helper has begun are left; its core may be taken, so this one is offered.
        while (!inside_.value.compare_exchange_weak(expected, -1, std::memory_order_acq_rel)) {
            expected = 0;
            sched_yield();
        }
        return true;
    }

    void stop() {
        // Callers that keep coming would otherwise win the helpers again and again.
        closing_.store(true, std::memory_order_relaxed);
        if (ThreadPools::forks() != forks_) {
            // A forked child: the helpers and whatever lock they held are the parent's. Nothing to join.
            running_.store(0, std::memory_order_relaxed);
            return;
        }
        // Taken for good: a split in progress finishes first, and later ones find the helpers gone.
        const std::lock_guard<std::mutex> owner(owner_);
        if (stopped_) return;
        stopped_ = true;
        {
            const std::lock_guard<std::mutex> lock(signals_->wake);
            stopping_.store(true, std::memory_order_seq_cst);
        }
        signals_->woken.notify_all();
        signals_->benched.notify_all();
        for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
        threads_.clear();
        running_.store(0, std::memory_order_relaxed);
    }

    int helpers() const { return running_.load(std::memory_order_relaxed); }
    int admitted() const { return admitted_.load(std::memory_order_relaxed) + 1; }

private:
    // A value on a cache line of its own: helpers poll the generation while the threads inside a job
    // claim chunks, and on one line each claim would take the line from every poller.
    template <typename T>
    struct alignas(64) Line {
        std::atomic<T> value;
    };

    // CPU seconds spent so far by this process's threads other than the helpers.
    double cpuSecondsBesideHelpers() const {
        const auto seconds = [](const timespec& time) {
            return static_cast<double>(time.tv_sec) + 1e-9 * static_cast<double>(time.tv_nsec);
        };
        timespec used{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
        double total = seconds(used);
        for (const pthread_t thread : threads_) {
            clockid_t clock{};
            if (pthread_getcpuclockid(thread, &clock) == 0 && clock_gettime(clock, &used) == 0) total -= seconds(used);
        }
        return total;
    }

    // The helpers the CPUs left idle can carry, re-counted a few times a second. Busy are the CPUs
    // other programs use and those this process's other threads use beside the caller (an encoder's
    // team, another transcription): helpers beside them would take turns with threads that are waited for.
    void admitForLoad() {
        const auto now = std::chrono::steady_clock::now();
        // Splits follow each other within milliseconds while a decoder steps. After a pause the
        // process did other work in between (an encoder's team on every core), whose CPU time says
        // nothing about what runs beside this split: counted, it held the helpers back for the first
        // quarter second of every window's decoding, half of it on many cores.
        const bool resumed = now - lastSplitAt_ >= admissionInterval;
        lastSplitAt_ = now;
        if (!resumed && now - admittedAt_ < admissionInterval) return;
        const double own = cpuSecondsBesideHelpers();
        const double seconds = std::chrono::duration<double>(now - admittedAt_).count();
        // The caller counts as one CPU: it computes most of the time between two counts. After a
        // pause (or at first) the process's own threads are counted from the next count on.
        const double ownBusy = resumed ? 0.0 : std::max(0.0, (own - ownCpuSeconds_) / seconds - 1.0);
        admittedAt_ = now;
        ownCpuSeconds_ = own;
        const int wanted = RowWorkers::admittedThreads(helperCount_ + 1, ThreadPools::usableCpus(),
                                                       ThreadPools::othersBusyCpus() + ownBusy) -
                           1;
        if (wanted == admitted_.load(std::memory_order_relaxed)) return;
        {
            const std::lock_guard<std::mutex> lock(signals_->wake);
            admitted_.store(wanted, std::memory_order_seq_cst);
        }
        // Those now sitting out leave their wait for work; those let in leave the bench.
        signals_->woken.notify_all();
        signals_->benched.notify_all();
    }

    void work() {
        for (;;) {
            const int64_t claimed = next_.value.fetch_add(1, std::memory_order_relaxed);
            if (claimed >= chunks_) return;
            const int64_t begin = claimed * chunk_;
            (*body_)(begin, std::min(count_, begin + chunk_));
        }
    }

    struct Start {
        Team* team;
        int index;
        std::chrono::microseconds lookout;
    };

    static void* helperMain(void* argument) {
        const std::unique_ptr<Start> start(static_cast<Start*>(argument));
        pthread_setname_np(pthread_self(), RowWorkers::threadName); // tells them apart in top and in tests
        start->team->serve(start->index, start->lookout);
        return nullptr;
    }

    bool sitsOut(int index) const { return index >= admitted_.load(std::memory_order_seq_cst); }
    bool stopping() const { return stopping_.load(std::memory_order_seq_cst); }

    void serve(int index, std::chrono::microseconds lookout) {
        uint64_t seen = generation_.value.load(std::memory_order_acquire);
        while (!stopping()) {
            if (sitsOut(index)) {
                std::unique_lock<std::mutex> lock(signals_->wake);
                signals_->benched.wait(lock, [&] { return !sitsOut(index) || stopping(); });
                // A job open now began without this helper; it waits for the next.
                seen = generation_.value.load(std::memory_order_acquire);
                continue;
            }
            const auto since = std::chrono::steady_clock::now();
            while (generation_.value.load(std::memory_order_acquire) == seen && !sitsOut(index) && !stopping()) {
                if (std::chrono::steady_clock::now() - since < lookout) {
                    // On a busy machine the core goes to whoever waits for it; on an idle one this
                    // returns at once.
                    sched_yield();
                    continue;
                }
                std::unique_lock<std::mutex> lock(signals_->wake);
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                signals_->woken.wait(lock, [&] {
                    return generation_.value.load(std::memory_order_seq_cst) != seen || sitsOut(index) || stopping();
                });
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
            if (generation_.value.load(std::memory_order_acquire) == seen) continue; // sits out or stops from here
            seen = generation_.value.load(std::memory_order_acquire);
            int state = inside_.value.load(std::memory_order_acquire);
            while (state >= 0 && !inside_.value.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) {
            }
            if (state < 0) continue; // closed before this helper came
            work();
            inside_.value.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    const int helperCount_;
    // Guards stopped_ and the job's fields below it; held by the caller of a split throughout.
    std::mutex owner_;
    bool stopped_ = false;
    const Body* body_ = nullptr;
    int64_t count_ = 0, chunk_ = 1, chunks_ = 0;
    std::chrono::steady_clock::time_point admittedAt_{};
    std::chrono::steady_clock::time_point lastSplitAt_{};
    double ownCpuSeconds_ = 0;
    Line<int64_t> next_{0};
    Line<int> inside_{-1};
    Line<uint64_t> generation_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<int> admitted_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> running_{helperCount_};
    const unsigned forks_;
    // Apart from the team: a forked child must not destroy them, as its parent's helpers may have
    // been waiting on them when it forked (destroying a condition variable waits for its waiters).
    struct Signals {
        std::mutex wake;
        std::condition_variable woken;
        std::condition_variable benched;
    };
    std::unique_ptr<Signals> signals_ = std::make_unique<Signals>();
    std::vector<pthread_t> threads_;
};

RowWorkers::Team* RowWorkers::sharedTeam() {
    // Kept in memory after exit has stopped it: threads that still predict then compute alone.
    static Team* const team = [] {
        if (threads() < 2) return static_cast<Team*>(nullptr);
        auto* started = new Team(threads() - 1);
        std::atexit([] { sharedTeam()->stop(); });
        return started;
    }();
    return team;
}

RowWorkers::RowWorkers(int threads) : team_(std::make_unique<Team>(threads - 1)) {}

RowWorkers::~RowWorkers() = default;

void RowWorkers::split(int64_t count, int64_t grain, const Body& body) {
    if (count <= 0) return;
    grain = std::max<int64_t>(1, grain);
    if (count < 2 * grain || !team_->split(count, grain, body)) body(0, count);
}

void RowWorkers::stop() { team_->stop(); }

int RowWorkers::helpers() const { return team_->helpers(); }

int RowWorkers::admitted() const { return team_->admitted(); }

int RowWorkers::threads() {
    static const int count = countThreads();
    return count;
}

int RowWorkers::admittedThreads(int threads, int usableCpus, double othersBusyCpus) {
    // Half a CPU of others' work is noise (a shell, a clock); beyond it each busy CPU is one less.
    const int busy = static_cast<int>(std::floor(std::max(0.0, othersBusyCpus) + 0.5));
    return std::clamp(usableCpus - busy, 1, std::max(threads, 1));
}

int RowWorkers::threadsAdmitted() {
    const Team* const team = sharedTeam();
    return team ? team->admitted() : 1;
}

void RowWorkers::run(int64_t count, int64_t grain, const Body& body) {
    if (count <= 0) return;
    grain = std::max<int64_t>(1, grain);
    Team* const team = count >= 2 * grain ? sharedTeam() : nullptr;
    if (!team || !team->split(count, grain, body)) body(0, count);
}

} // namespace platform
