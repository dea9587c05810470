#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls until `done` holds; false when `limit` passes first.
template <typename Condition>
bool waitFor(Condition done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testsupport
