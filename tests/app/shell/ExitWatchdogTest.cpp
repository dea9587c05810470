#include "app/shell/ExitWatchdog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ProcessThreads.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;

TEST(ExitWatchdog, ExpiresAfterItsTimeOnItsOwnThread) {
    std::atomic<bool> expired{false};
    std::thread::id expiredOn;
    std::mutex mutex;
    std::condition_variable told;
    ExitWatchdog watchdog([&] {
        std::lock_guard lock(mutex);
        expiredOn = std::this_thread::get_id();
        expired = true;
        told.notify_all();
    });
    EXPECT_FALSE(watchdog.isArmed());
    watchdog.arm(1ms);
    watchdog.arm(1h); // a second arming keeps the first time
    std::unique_lock lock(mutex);
    ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return expired.load(); }));
    EXPECT_NE(expiredOn, std::this_thread::get_id());
}

// A watchdog whose owner goes (a program that ended by itself, a test's application) must neither end
// the process later nor leave its thread behind.
TEST(ExitWatchdog, GoingAwayDisarmsItAndJoinsItsThread) {
    // Threads an earlier test left to start or end (a pool's, a server's watcher) must not count as
    // the watchdog's: only what the arming started is watched, and that must be gone.
    const auto before = testsupport::threadIds();
    std::atomic<bool> expired{false};
    auto watchdog = std::make_unique<ExitWatchdog>([&] { expired = true; });
    watchdog->arm(1h);
    EXPECT_TRUE(watchdog->isArmed());
    const auto armed = testsupport::threadsStartedSince(before);
    EXPECT_FALSE(armed.empty());
    watchdog.reset();
    const auto now = testsupport::threadIds();
    for (long thread : armed)
        EXPECT_FALSE(std::binary_search(now.begin(), now.end(), thread)) << "thread " << thread << " outlived the watchdog";
    EXPECT_FALSE(expired);
}

} // namespace
} // namespace parlora
