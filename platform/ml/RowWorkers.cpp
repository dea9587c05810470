#include "platform/ml/RowWorkers.h"

#include "platform/ml/ThreadPools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace platform {
namespace {

constexpr int maximumThreads = 4;
// A helper that found no work keeps looking this long before it sleeps: the products of one decoder
// step follow each other within tens of microseconds and the steps within a fraction of a
// millisecond, and a sleeping helper takes about as long to wake as a small product takes. After the
// last step the helpers burn at most this each.
constexpr auto lookout = std::chrono::milliseconds(1);

int countThreads() {
    int cpus = ThreadPools::usableCpus();
    // The user's count for the process's compute threads stands here too.
    if (const char* user = std::getenv("OMP_NUM_THREADS"); user && *user) {
        const int asked = std::atoi(user);
        if (asked > 0) cpus = std::min(cpus, asked);
    }
    return std::clamp(cpus, 1, maximumThreads);
}

// One job at a time. `inside` is -1 while no job is open, else the number of helpers working on it:
// a helper enters only an open job, and the caller closes it only when no helper is inside, so no
// helper touches the caller's body after run returns.
class Helpers {
public:
    explicit Helpers(int count) {
        for (int i = 0; i < count; ++i)
            std::thread([this] {
                pthread_setname_np(pthread_self(), RowWorkers::threadName); // tells them apart in top and in tests
                serve();
            }).detach();
    }

    // False when another caller holds the helpers.
    bool run(int64_t count, int64_t chunk, const std::function<void(int64_t, int64_t)>& body) {
        std::unique_lock<std::mutex> owner(owner_, std::try_to_lock);
        if (!owner) return false;
        body_ = &body;
        count_ = count;
        chunk_ = chunk;
        chunks_ = (count + chunk - 1) / chunk;
        next_.store(0, std::memory_order_relaxed);
        inside_.store(0, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            { const std::lock_guard<std::mutex> lock(wake_); }
            woken_.notify_all();
        }
        work();
        int expected = 0;
        // Only chunks a helper has begun are left; its core may be taken, so this one is offered.
        while (!inside_.compare_exchange_weak(expected, -1, std::memory_order_acq_rel)) {
            expected = 0;
            sched_yield();
        }
        return true;
    }

private:
    void work() {
        for (;;) {
            const int64_t claimed = next_.fetch_add(1, std::memory_order_relaxed);
            if (claimed >= chunks_) return;
            const int64_t begin = claimed * chunk_;
            (*body_)(begin, std::min(count_, begin + chunk_));
        }
    }

    void serve() {
        uint64_t seen = generation_.load(std::memory_order_acquire);
        for (;;) {
            const auto since = std::chrono::steady_clock::now();
            while (generation_.load(std::memory_order_acquire) == seen) {
                if (std::chrono::steady_clock::now() - since < lookout) {
                    // On a busy machine the core goes to whoever waits for it; on an idle one this
                    // returns at once.
                    sched_yield();
                    continue;
                }
                std::unique_lock<std::mutex> lock(wake_);
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                woken_.wait(lock, [&] { return generation_.load(std::memory_order_seq_cst) != seen; });
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
            seen = generation_.load(std::memory_order_acquire);
            int state = inside_.load(std::memory_order_acquire);
            while (state >= 0 && !inside_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) {
            }
            if (state < 0) continue; // closed before this helper came
            work();
            inside_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    std::mutex owner_;
    const std::function<void(int64_t, int64_t)>* body_ = nullptr;
    int64_t count_ = 0, chunk_ = 1, chunks_ = 0;
    std::atomic<int64_t> next_{0};
    std::atomic<int> inside_{-1};
    std::atomic<uint64_t> generation_{0};
    std::atomic<int> sleepers_{0};
    std::mutex wake_;
    std::condition_variable woken_;
};

} // namespace

int RowWorkers::threads() {
    static const int count = countThreads();
    return count;
}

void RowWorkers::run(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
    if (count <= 0) return;
    grain = std::max<int64_t>(1, grain);
    const int threads = RowWorkers::threads();
    if (threads < 2 || count < 2 * grain) {
        body(0, count);
        return;
    }
    // Several chunks per thread, so that whoever is running takes over the share of one that is not.
    const int64_t chunk = std::max(grain, (count + 4 * threads - 1) / (4 * threads));
    // Never destroyed: its threads sleep until the process ends.
    static Helpers* const helpers = new Helpers(threads - 1);
    if (!helpers->run(count, chunk, body)) body(0, count);
}

} // namespace platform
