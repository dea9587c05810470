#pragma once

#include <chrono>

namespace auralex {

// Seconds since 2001-01-01 00:00:00 UTC, the reference date of the engine's absolute times
// (`pipelineStart`, `firstTokenTime`).
inline double absoluteTimeNow() {
    constexpr double referenceDateUnixSeconds = 978307200.0;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - referenceDateUnixSeconds;
}

// Durations are measured on the monotonic clock.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace auralex
