#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/dispatch/DispatchError.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/WorkRunner.h"

namespace platform {

// Runs closures on at most `maxWorkers` threads at once, in no particular order (what
// detached tasks and concurrent queues map onto). Workers start on demand.
// Thread rule: every member may be called from any thread.
class ConcurrentPool final : public Executor {
public:
    // `maxWorkers` 0 means the number of hardware threads.
    explicit ConcurrentPool(std::size_t maxWorkers = 0, std::string label = "pool");
    // Stops (see stop()). Destroyed from its own work, the pool joins its other workers and hands
    // the one it runs on to ThreadReaper::shared(), which joins it once it has drained; that worker
    // never touches the pool object afterwards.
    ~ConcurrentPool() override;
    ConcurrentPool(const ConcurrentPool&) = delete;
    ConcurrentPool& operator=(const ConcurrentPool&) = delete;

    // A process-wide pool with as many workers as hardware threads.
    static ConcurrentPool& shared();

    bool async(std::function<void()> work) override;

    // Schedules `work` and hands back its result (or exception) as a future.
    // Throws DispatchError when the pool is stopped.
    template <class F>
    std::future<std::invoke_result_t<std::decay_t<F>&>> submit(F&& work);

    std::size_t maxWorkers() const { return maxWorkers_; }

    // Lets the work already handed in finish, refuses new work and joins the workers.
    // Called from the pool's own work it cannot wait for that work: it returns at once, the workers
    // drain what is left, and the next stop() from elsewhere or the destructor joins them.
    void stop();

private:
    std::vector<std::thread> takeWorkers();

    std::string label_;
    std::size_t maxWorkers_;
    std::shared_ptr<detail::WorkState> state_;
    std::mutex stopMutex_; // held by a stop() from elsewhere while it joins
    std::vector<std::thread> workers_; // guarded by state_->mutex
};

template <class F>
std::future<std::invoke_result_t<std::decay_t<F>&>> ConcurrentPool::submit(F&& work) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto result = task->get_future();
    if (!async([task] { (*task)(); }))
        throw DispatchError("pool '" + label_ + "' is stopped");
    return result;
}

} // namespace platform
