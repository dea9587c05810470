/*
 * Drives one-shot and repeating timers, mostly on a clock moved by hand, so due times are exact
 * and need no sleeping. When time moves, the scheduler hands due actions to a queue or pool, and
 * tests read their counters only after that work has drained. Cancelling is tried before a first
 * run, by dropping the handle, from inside the action and during a run. The last test uses the
 * shared scheduler and real time.
 */
#include "platform/dispatch/TimerScheduler.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/ConcurrentPool.h"
#include "platform/dispatch/SerialQueue.h"
#include "tests/support/Polling.h"

namespace {

using platform::ManualClock;
using platform::SerialQueue;
using platform::TimerScheduler;
using namespace std::chrono_literals;

// A scheduler on a hand-driven clock whose actions run on one queue.
struct ManualTimers {
    // Members are destroyed in reverse order, so the scheduler goes first, while the queue and the
    // clock it was built on still exist.
    ManualClock clock;
    SerialQueue queue{"timers"};
    TimerScheduler scheduler{clock};

    // Moves time and waits until everything due has run on the queue.
    void advance(std::chrono::milliseconds by) {
        // The order matters: moving time makes timers due, waiting for idle lets the scheduler
        // finish handing them out, and the empty sync returns after the work queued ahead of it.
        clock.advance(by);
        scheduler.waitUntilIdle();
        queue.sync([] {});
    }
};

TEST(TimerSchedulerTest, OneShotFiresOnceWhenItsDelayHasPassed) {
    struct Case {
        std::chrono::milliseconds delay;
        std::vector<std::chrono::milliseconds> steps;
        std::vector<int> countsAfterEachStep;
    };
    // In the first case the clock stands at 99, 100 and 600 ms after the steps, so the count is 0
    // just before the due time, 1 exactly on it and still 1 later. A zero or negative delay is due
    // even when time moves by 0 ms.
    const std::vector<Case> cases = {
        {100ms, {99ms, 1ms, 500ms}, {0, 1, 1}},
        {0ms, {0ms, 10ms}, {1, 1}},
        {-5ms, {0ms}, {1}},
        {50ms, {200ms, 200ms}, {1, 1}},
    };
    for (const auto& c : cases) {
        ManualTimers timers;
        std::atomic<int> count{0};
        auto timer = timers.scheduler.after(c.delay, timers.queue, [&] { ++count; });
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            timers.advance(c.steps[i]);
            EXPECT_EQ(count.load(), c.countsAfterEachStep[i]) << "delay " << c.delay.count() << " step " << i;
        }
        EXPECT_FALSE(timer.isActive());
        EXPECT_EQ(timer.fireCount(), static_cast<std::uint64_t>(count.load()));
    }
}

TEST(TimerSchedulerTest, RepeatingTimerKeepsItsRhythmWithoutCatchingUp) {
    ManualTimers timers;
    std::atomic<int> count{0};
    auto timer = timers.scheduler.every(50ms, timers.queue, [&] { ++count; });
    timers.advance(49ms);
    EXPECT_EQ(count.load(), 0);
    for (int i = 1; i <= 5; ++i) {
        // The clock already stands at 49 ms, so 1 ms reaches the first due time; the later rounds
        // each add a whole period and end at 250 ms.
        timers.advance(i == 1 ? 1ms : 50ms);
        EXPECT_EQ(count.load(), i);
    }
    timers.advance(500ms); // fell far behind: one run, not ten
    EXPECT_EQ(count.load(), 6);
    // The late run came at 750 ms, so by 800 ms just one more is expected.
    timers.advance(50ms);
    EXPECT_EQ(count.load(), 7);
    EXPECT_TRUE(timer.isActive());
}

TEST(TimerSchedulerTest, RepeatingTimerWithAFirstDelay) {
    ManualTimers timers;
    std::atomic<int> count{0};
    // The last argument sets the first delay apart from the period: runs are due at 0 and 1000 ms,
    // with none at 999 ms.
    auto timer = timers.scheduler.every(1000ms, timers.queue, [&] { ++count; }, 0ms);
    timers.advance(0ms);
    EXPECT_EQ(count.load(), 1);
    timers.advance(999ms);
    EXPECT_EQ(count.load(), 1);
    timers.advance(1ms);
    EXPECT_EQ(count.load(), 2);
}

TEST(TimerSchedulerTest, CancelledTimersDoNotFire) {
    ManualTimers timers;
    std::atomic<int> cancelledCount{0};
    std::atomic<int> droppedCount{0};
    std::atomic<int> selfCount{0};
    auto cancelled = timers.scheduler.every(10ms, timers.queue, [&] { ++cancelledCount; });
    {
        // The handle dies at the end of this block, and that alone has to cancel the timer.
        auto dropped = timers.scheduler.after(10ms, timers.queue, [&] { ++droppedCount; });
    }
    // Declared before the timer exists so that the action can capture it by reference; time moves
    // only after the assignment, so the action finds the real handle in it.
    platform::Timer self;
    self = timers.scheduler.every(10ms, timers.queue, [&] {
        if (++selfCount == 3)
            self.cancel(); // from inside its own action
    });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isActive());
    for (int i = 0; i < 6; ++i)
        timers.advance(10ms);
    EXPECT_EQ(cancelledCount.load(), 0);
    EXPECT_EQ(droppedCount.load(), 0);
    EXPECT_EQ(selfCount.load(), 3);
    EXPECT_FALSE(self.isActive());
}

TEST(TimerSchedulerTest, CancelWaitsForARunInProgress) {
    ManualClock clock;
    platform::ConcurrentPool pool(1);
    TimerScheduler scheduler(clock);
    std::promise<void> started;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<bool> finished{false};
    auto timer = scheduler.after(1ms, pool, [&, opened] {
        started.set_value();
        opened.wait();
        finished = true;
    });
    clock.advance(1ms);
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    std::atomic<bool> cancelReturned{false};
    // cancel() is expected to block while the action is held at the gate, so it runs on a thread
    // of its own.
    std::thread canceller([&] {
        timer.cancel();
        cancelReturned = true;
    });
    EXPECT_FALSE(testsupport::waitFor([&] { return cancelReturned.load(); }, 30ms)) << "cancel() returned too early";
    gate.set_value();
    canceller.join();
    // The action sets this flag after the gate opens, so finding it true once cancel() has
    // returned fits a cancel that waited for the run to end.
    EXPECT_TRUE(finished.load());
}

TEST(TimerSchedulerTest, TimersOnAStoppedQueueTurnInactive) {
    ManualTimers timers;
    timers.queue.stop();
    auto timer = timers.scheduler.every(5ms, timers.queue, [] {});
    // The queue refuses work by now, so the due action cannot run; the timer must give up instead
    // of staying active for its next period.
    timers.clock.advance(5ms);
    timers.scheduler.waitUntilIdle();
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(timer.fireCount(), 0u);
}

TEST(TimerSchedulerTest, FiresOnTheSteadyClock) {
    SerialQueue queue;
    std::promise<std::chrono::steady_clock::time_point> fired;
    const auto start = std::chrono::steady_clock::now();
    auto timer = TimerScheduler::shared().after(20ms, queue, [&] { fired.set_value(std::chrono::steady_clock::now()); });
    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_GE(future.get() - start, 20ms);
}

} // namespace
