#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::detail {

// The work list of a queue or pool, shared with its workers so that a worker handed to the reaper by
// a queue destroyed from its own work can drain it after the queue object is gone.
struct WorkState {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> pending;
    std::size_t idle = 0;
    bool stopping = false;
};

// A worker's loop: runs closures from `state` until it is stopping and drained.
void runWorker(std::shared_ptr<WorkState> state, std::string label);

// True on a worker thread of `state` (there, a stop cannot wait for the work in hand).
bool runsOn(const WorkState& state);

// Runs one closure; an escaping exception is logged, never rethrown.
void runLogged(const std::function<void()>& work, std::string_view executorLabel);

} // namespace platform::detail
