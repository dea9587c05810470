/*
 * Lets work poll a stop token, or sleep so that a stop request wakes it.
 */
#include "platform/dispatch/Cancellation.h"

#include <condition_variable>
#include <mutex>

namespace platform {

void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested())
        throw CancellationError();
}

bool sleepFor(std::chrono::milliseconds duration, const std::stop_token& token) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    std::stop_token copy = token;
    // The constant false predicate sends spurious wake-ups back to waiting.
    cv.wait_for(lock, copy, duration, [] { return false; });
    return !copy.stop_requested();
}

} // namespace platform
