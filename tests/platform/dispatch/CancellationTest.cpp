/*
 * Pins down cancellation through std::stop_token: the check throws once a stop was requested, and
 * the sleep returns true after its full time but false when a stop cuts it short.
 */
#include "platform/dispatch/Cancellation.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(CancellationTest, ThrowIfCancelled) {
    std::stop_source source;
    EXPECT_NO_THROW(platform::throwIfCancelled(source.get_token()));
    // A default token has no stop state, so no request can ever reach it.
    EXPECT_NO_THROW(platform::throwIfCancelled(std::stop_token{}));
    source.request_stop();
    EXPECT_THROW(platform::throwIfCancelled(source.get_token()), platform::CancellationError);
}

TEST(CancellationTest, SleepEndsEarlyOnAStopRequest) {
    std::stop_source source;
    const auto start = std::chrono::steady_clock::now();
    // Whether the stop lands before or during the sleep, the sleep ends at once.
    std::jthread stopper([&] { source.request_stop(); });
    EXPECT_FALSE(platform::sleepFor(30s, source.get_token()));
    // The bound sits far below the 30s asked for, so a slow machine passes but a sleep that runs
    // on does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(platform::sleepFor(30s, source.get_token())) << "already stopped";
}

TEST(CancellationTest, SleepRunsItsFullTimeWithoutAStopRequest) {
    // Nobody can stop either token: the first has no state, and the second's source is a temporary
    // that no one keeps.
    for (const std::stop_token& token : {std::stop_token{}, std::stop_source{}.get_token()}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(platform::sleepFor(15ms, token));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
    }
}

} // namespace
