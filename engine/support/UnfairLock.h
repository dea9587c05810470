#pragma once

#include <mutex>
#include <utility>

namespace vantor {

// A non-recursive mutual-exclusion lock that is only ever held for one short body.
// Thread rule: any thread may call withLock; the body must not take the same lock again.
class UnfairLock {
public:
    UnfairLock() = default;
    UnfairLock(const UnfairLock&) = delete;
    UnfairLock& operator=(const UnfairLock&) = delete;

    // Runs body while holding the lock and returns its result. An exception thrown by body
    // releases the lock and reaches the caller unchanged.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::forward<Body>(body)();
    }

private:
    std::mutex mutex_;
};

} // namespace vantor
