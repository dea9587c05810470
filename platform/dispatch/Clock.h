#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// The time source of timers; injectable so tests can move time by hand.
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Waits on `cv` (whose mutex `lock` holds) until this clock reaches `deadline` or the
    // condition variable is notified, whichever comes first. Spurious returns are allowed.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) const = 0;
    // A waiter (its mutex and condition variable) that must be woken when time jumps.
    virtual void addWaiter(std::mutex&, std::condition_variable&) {}
    virtual void removeWaiter(std::condition_variable&) {}
};

// std::chrono::steady_clock.
class SteadyClock final : public Clock {
public:
    static SteadyClock& instance();
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) const override {
        if (deadline == TimePoint::max())
            cv.wait(lock);
        else
            cv.wait_until(lock, deadline);
    }
};

// A clock that stands still until advance() is called; for tests.
// Thread rule: all members are safe to call from any thread.
class ManualClock final : public Clock {
public:
    ManualClock() = default;
    TimePoint now() const override { return TimePoint(now_.load()); }
    // Moves time forward and wakes every waiter.
    void advance(Duration by);
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) const override;
    void addWaiter(std::mutex& mutex, std::condition_variable& cv) override;
    void removeWaiter(std::condition_variable& cv) override;

private:
    std::atomic<Duration> now_{Duration::zero()};
    std::mutex waitersMutex_;
    std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters_;
};

} // namespace platform
