#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// The one way a test waits for another thread: polls `done` every millisecond until it holds;
// false when `limit` passes first. A check that something does NOT happen polls for the fault
// with a short limit and expects false. Tests with Qt objects use waitForEvents (testing/QtPolling.h).
template <typename Condition>
bool waitFor(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testsupport
