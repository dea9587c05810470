#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Executor.h"

namespace platform {

namespace detail {
struct TimerState;
}

// A scheduled one-shot or repeating action. Cancelled when cancel() is called or the handle is
// destroyed: after cancel() returns, the action is not running (unless cancel() was called from
// the action itself) and will not start again. Keep the handle shorter-lived than the executor
// the action runs on. Thread rule: cancel() may be called from any thread.
class Timer {
public:
    Timer() = default;
    ~Timer() { cancel(); }
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();
    // True while the timer is scheduled (a one-shot timer turns inactive once it fired).
    bool isActive() const;
    // How often the action has started so far.
    std::uint64_t fireCount() const;

private:
    friend class TimerScheduler;
    explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TimerState> state_;
};

// One thread that hands due timer actions to their executors, driven by a Clock.
// Thread rule: every member may be called from any thread.
class TimerScheduler {
public:
    explicit TimerScheduler(Clock& clock = SteadyClock::instance());
    ~TimerScheduler();
    TimerScheduler(const TimerScheduler&) = delete;
    TimerScheduler& operator=(const TimerScheduler&) = delete;

    // A process-wide scheduler on the steady clock.
    static TimerScheduler& shared();

    // Runs `action` once on `executor` after `delay`.
    Timer after(std::chrono::milliseconds delay, Executor& executor, std::function<void()> action);
    // Runs `action` on `executor` every `interval`, the first time after `interval` (or after
    // `firstDelay` when given). A run that falls behind is not made up: the next one is due one
    // interval after it was handed over. A non-positive interval is treated as one millisecond.
    Timer every(std::chrono::milliseconds interval, Executor& executor, std::function<void()> action,
                std::chrono::milliseconds firstDelay = std::chrono::milliseconds(-1));

    // Blocks until every action due at the clock's current time has been handed to its
    // executor (for tests driving a ManualClock; the executor may not have run it yet).
    void waitUntilIdle();

    Clock& clock() const { return clock_; }

private:
    void run();
    Timer schedule(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                   Executor& executor, std::function<void()> action);

    Clock& clock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::multimap<Clock::TimePoint, std::shared_ptr<detail::TimerState>> due_;
    Clock::TimePoint lastPass_{};
    std::uint64_t passes_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace platform
