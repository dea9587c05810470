#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace testsupport {

// A stop request that comes by itself once `limit` has passed, so that a test of work that should end
// on its own does not hang when the work runs on; its failure then says "cancelled" instead.
// Thread rule: made and destroyed on one thread; token() from any.
class StopAfter {
public:
    explicit StopAfter(std::chrono::milliseconds limit)
        : timer_([this, limit](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any never;
              std::unique_lock lock(mutex);
              if (!never.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested())
                  source_.request_stop();
          }) {}

    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::jthread timer_; // last: stopped and joined first
};

} // namespace testsupport
