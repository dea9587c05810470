#pragma once

#include <chrono>

namespace platform {

// Durations are measured on the monotonic clock: a wall-clock step must not make a load look slow.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace platform
