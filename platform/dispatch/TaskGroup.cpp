/*
 * Counts running members under one mutex and lets waiters sleep until the count is zero. run()
 * enters the group, and its wrapper on the executor ends in finish(), which keeps the first
 * exception and lowers the count. wait() and waitFor() then rethrow that exception.
 */
#include "platform/dispatch/TaskGroup.h"

#include <utility>

namespace platform {

TaskGroup::~TaskGroup() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
}

bool TaskGroup::run(Executor& executor, std::function<void(std::stop_token)> task) {
    // Counted before the hand-over, because the task may finish before async() returns; a refused
    // task is taken back out below.
    enter();
    const bool accepted = executor.async([this, task = std::move(task)] {
        std::exception_ptr error;
        try {
            task(stop_.get_token());
        } catch (...) {
            error = std::current_exception();
        }
        finish(error);
    });
    if (!accepted)
        leave();
    return accepted;
}

void TaskGroup::enter() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void TaskGroup::leave() { finish(nullptr); }

void TaskGroup::finish(std::exception_ptr error) {
    // Notify under the lock: a waiter may destroy the group as soon as it sees zero.
    std::lock_guard lock(mutex_);
    if (error && !firstError_)
        firstError_ = error;
    if (running_ > 0)
        --running_;
    if (running_ == 0)
        done_.notify_all();
}

void TaskGroup::wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
    rethrowFirstError(lock);
}

bool TaskGroup::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // On a timeout a stored exception stays in place for a later wait.
    if (!done_.wait_for(lock, timeout, [this] { return running_ == 0; }))
        return false;
    rethrowFirstError(lock);
    return true;
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void TaskGroup::rethrowFirstError(std::unique_lock<std::mutex>& lock) {
    if (!firstError_)
        return;
    // Emptying the slot makes the next wait() return normally unless another task throws.
    auto error = std::exchange(firstError_, nullptr);
    lock.unlock();
    std::rethrow_exception(error);
}

} // namespace platform
