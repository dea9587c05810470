#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/dispatch/DispatchError.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/WorkRunner.h"

namespace platform {

// Runs closures one after another, in the order they were handed in, on one worker thread of
// its own (what an actor or a serial dispatch queue maps onto).
// Thread rule: every member may be called from any thread, including from the queue's own work.
class SerialQueue final : public Executor {
public:
    explicit SerialQueue(std::string label = "serial");
    // Stops (see stop()). Destroyed from its own work, the queue hands its worker to
    // ThreadReaper::shared(), which joins it once it has drained; the worker never touches the
    // queue object afterwards.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    bool async(std::function<void()> work) override;

    // Runs `work` on the queue after everything handed in before it and waits for its result;
    // its exception is rethrown here. Called from the queue's own work, it runs inline
    // (instead of dead-locking). Throws DispatchError when the queue is stopped.
    template <class F>
    std::invoke_result_t<F&> sync(F&& work);

    // True when called from this queue's worker thread.
    bool isCurrent() const;

    // Lets the work already handed in finish, refuses new work and joins the worker.
    // Safe to call more than once, and from the queue's own work: then it returns at once, the
    // worker drains what is left, and the next stop() from elsewhere or the destructor joins it.
    void stop();

    const std::string& label() const { return label_; }

private:

    std::string label_;
    std::shared_ptr<detail::WorkState> state_;
    std::mutex stopMutex_; // held by a stop() from elsewhere while it joins
    std::thread worker_;
    std::thread::id workerId_;
};

template <class F>
std::invoke_result_t<F&> SerialQueue::sync(F&& work) {
    using R = std::invoke_result_t<F&>;
    if (isCurrent())
        return work();
    std::packaged_task<R()> task([&work]() -> R { return work(); });
    auto result = task.get_future();
    if (!async([&task] { task(); }))
        throw DispatchError("queue '" + label_ + "' is stopped");
    return result.get();
}

} // namespace platform
