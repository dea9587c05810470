#pragma once

#include <chrono>
#include <stdexcept>
#include <stop_token>

namespace platform {

// Work gave up because cancellation was requested through its std::stop_token. Callers tell
// it apart from failure by its type.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("cancelled") {}
};

// Throws CancellationError when `token` has a stop request.
void throwIfCancelled(const std::stop_token& token);

// Sleeps for `duration` unless `token` is stopped first; returns true when the full time passed.
bool sleepFor(std::chrono::milliseconds duration, const std::stop_token& token);

} // namespace platform
