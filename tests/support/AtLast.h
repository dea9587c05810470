#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace testsupport {

// Runs `action` on a thread of its own once `after` has passed, unless called off first (cancel(),
// or the end of its scope): what a test holds (a folder, a sound server) is let go after a long
// while should the code under test wait for it, and the test then fails on what it saw instead of
// hanging.
// Thread rule: made, called off and destroyed on one thread; fired() from any.
class AtLast {
public:
    AtLast(std::chrono::milliseconds after, std::function<void()> action)
        : thread_([this, after, action = std::move(action)](std::stop_token stop) {
              std::mutex mutex;
              std::unique_lock lock(mutex);
              std::condition_variable_any().wait_for(lock, stop, after, [] { return false; });
              if (stop.stop_requested()) return;
              fired_ = true;
              action();
          }) {}
    // Whether the action ran, or runs now.
    bool fired() const { return fired_; }
    // From now on the action does not run, unless it runs already.
    void cancel() { thread_.request_stop(); }

private:
    std::atomic<bool> fired_{false};
    std::jthread thread_; // last: stopped and joined first
};

} // namespace testsupport
