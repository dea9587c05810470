/*
 * Checks that a serial queue runs its work in order on one thread of its own, and that sync, stop,
 * destruction and escaping exceptions keep to that. The tests lean on the order itself: a sync
 * handed in last returns only after everything before it, so it doubles as a barrier.
 */
#include "platform/dispatch/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/LogCapture.h"

namespace {

using platform::SerialQueue;
using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsWorkInOrderOnOneThreadOfItsOwn) {
    SerialQueue queue("order");
    // Neither vector needs a lock: only the queue's thread writes them, and the test thread reads
    // them after sync has returned.
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    std::atomic<bool> sawCurrent{true};
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(queue.async([&, i] {
            seen.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (!queue.isCurrent())
                sawCurrent = false;
        }));
    auto result = queue.sync([&] { return seen; });
    std::vector<int> expected(1000);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(sawCurrent);
    EXPECT_FALSE(queue.isCurrent());
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(SerialQueueTest, SyncHandsBackResultsAndExceptions) {
    SerialQueue queue;
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_EQ(queue.sync([] { return std::string("text"); }), "text");
    int sideEffect = 0;
    queue.sync([&] { sideEffect = 7; });
    EXPECT_EQ(sideEffect, 7);
    EXPECT_THROW(queue.sync([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
    EXPECT_EQ(queue.sync([] { return 1; }), 1) << "the queue works on after a failed sync";
}

TEST(SerialQueueTest, SyncFromTheQueuesOwnWorkRunsInline) {
    SerialQueue queue;
    std::promise<int> inner;
    // Queued in the usual way, the inner sync would wait for an item behind the one now running,
    // and neither could finish. It has to run inline.
    queue.async([&] { inner.set_value(queue.sync([] { return 5; })); });
    auto future = inner.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), 5);
}

TEST(SerialQueueTest, StopFinishesHandedInWorkThenRefusesMore) {
    SerialQueue queue;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<int> ran{0};
    // Holds the queue's only thread so that the 100 increments pile up behind it. Whether stop()
    // arrives before or after the gate opens, the count must come to 100.
    queue.async([opened] { opened.wait(); });
    for (int i = 0; i < 100; ++i)
        queue.async([&] { ++ran; });
    std::thread stopper([&] { queue.stop(); });
    gate.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(queue.async([&] { ++ran; }));
    // A refused sync has no result to hand back, so it throws where async returns false.
    EXPECT_THROW(queue.sync([] { return 0; }), platform::DispatchError);
    queue.stop(); // twice is fine
    EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueueTest, DestroyedFromItsOwnWorkStillDrainsAndDoesNotHang) {
    auto queue = std::make_shared<SerialQueue>("self");
    auto* raw = queue.get();
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::promise<void> lastRan;
    // Keeps the destroying item from starting until the last one is handed in, as raw must not be
    // used once the queue is gone.
    raw->async([opened] { opened.wait(); });
    // Holds the sole owner, so the reset destroys the queue on its own thread with one item still
    // waiting.
    raw->async([owned = std::move(queue)]() mutable { owned.reset(); });
    raw->async([&] { lastRan.set_value(); });
    gate.set_value();
    EXPECT_EQ(lastRan.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueueTest, AnEscapingExceptionIsLoggedAndTheQueueGoesOn) {
    platform::LogCapture capture;
    SerialQueue queue("faulty");
    queue.async([] { throw std::runtime_error("boom in work"); });
    // Runs behind the throwing item, so its return shows that the thread survived and that the log
    // can be read now.
    EXPECT_EQ(queue.sync([] { return 3; }), 3);
    EXPECT_TRUE(capture.contains("boom in work"));
    EXPECT_TRUE(capture.contains("faulty"));
}

} // namespace
