/*
 * Provides the real steady clock and a hand-moved one whose advance() stores the new time, then
 * wakes each registered waiter to reread it.
 */
#include "platform/dispatch/Clock.h"

#include <algorithm>

namespace platform {

SteadyClock& SteadyClock::instance() {
    static SteadyClock clock;
    return clock;
}

void ManualClock::advance(Duration by) {
    now_.store(now_.load() + by);
    std::lock_guard lock(waitersMutex_);
    for (auto [mutex, cv] : waiters_) {
        // Taking the waiter's mutex closes the gap between its check of now() and its wait.
        std::lock_guard waiterLock(*mutex);
        cv->notify_all();
    }
}

void ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) const {
    // Waits once at most, so callers must loop and recheck the time.
    if (now() < deadline)
        cv.wait(lock);
}

// advance() locks each waiter's mutex while holding waitersMutex_, so calling this with that mutex
// held could deadlock.
void ManualClock::addWaiter(std::mutex& mutex, std::condition_variable& cv) {
    std::lock_guard lock(waitersMutex_);
    waiters_.emplace_back(&mutex, &cv);
}

void ManualClock::removeWaiter(std::condition_variable& cv) {
    std::lock_guard lock(waitersMutex_);
    std::erase_if(waiters_, [&cv](const auto& waiter) { return waiter.second == &cv; });
}

} // namespace platform
