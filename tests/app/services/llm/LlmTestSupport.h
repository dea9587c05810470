#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/dispatch/Executor.h"

namespace testsupport {

// Runs work at once on the calling thread.
class InlineExecutor final : public platform::Executor {
public:
    bool async(std::function<void()> work) override {
        work();
        return true;
    }
};

// Polls `condition` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace testsupport
