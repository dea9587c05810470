#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>

#include "platform/dispatch/Executor.h"

namespace platform {

// A group of tasks that can be waited for together (a task group / dispatch group).
// Each task receives the group's stop token; cancel() requests it. wait() rethrows the first
// exception a task threw. Thread rule: all members are safe to call from any thread; the group
// must outlive its tasks (the destructor waits for them).
class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `task` on `executor` as a member of the group. Returns false when the executor
    // refused it (the task then does not count).
    bool run(Executor& executor, std::function<void(std::stop_token)> task);

    // Manual membership for work started elsewhere: every enter() needs one leave().
    void enter();
    void leave();

    // Blocks until every member has finished; rethrows the first exception of a task (once).
    void wait();
    // As wait(), giving up after `timeout`; returns whether all members finished.
    bool waitFor(std::chrono::milliseconds timeout);

    void cancel() { stop_.request_stop(); }
    std::stop_token token() const { return stop_.get_token(); }
    std::size_t running() const;

private:
    void finish(std::exception_ptr error);
    void rethrowFirstError(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::size_t running_ = 0;
    std::exception_ptr firstError_;
    std::stop_source stop_;
};

} // namespace platform
