/*
 * Checks a pool's limit on concurrent work, its futures, its shutdown and its default size. Work
 * that must overlap is held at a gate while the test polls atomic counters, so the limit is seen
 * with items still waiting.
 */
#include "platform/dispatch/ConcurrentPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Polling.h"

namespace {

using platform::ConcurrentPool;
using namespace std::chrono_literals;

using testsupport::waitFor;

TEST(ConcurrentPoolTest, NeverRunsMoreThanItsWorkersAtOnce) {
    for (std::size_t workers : {1u, 3u}) {
        ConcurrentPool pool(workers);
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> active{0};
        std::atomic<int> peak{0};
        std::atomic<int> done{0};
        std::set<std::thread::id> threads;
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(pool.async([&] {
                const int now = ++active;
                int previous = peak.load();
                // A failed exchange reloads previous. With now 2 and previous 1, another worker
                // storing 3 first makes the exchange fail, previous becomes 3 and the loop ends
                // with the higher peak kept.
                while (now > previous && !peak.compare_exchange_weak(previous, now)) {
                }
                std::unique_lock lock(mutex);
                threads.insert(std::this_thread::get_id());
                // Waiting releases the mutex, so other workers can get this far and be active at
                // the same time.
                cv.wait(lock, [&] { return open; });
                --active;
                ++done;
            }));
        ASSERT_TRUE(waitFor([&] { return active.load() == static_cast<int>(workers); }));
        // With 3 workers, 9 of the 12 items are still waiting here, so an extra worker would have
        // work to pick up.
        EXPECT_FALSE(waitFor([&] { return active.load() > static_cast<int>(workers); }, 30ms))
            << "a worker too many showed up";
        {
            // Changing the flag under the mutex keeps a worker from missing the notification
            // between its test of open and its wait.
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
        ASSERT_TRUE(waitFor([&] { return done.load() == 12; }));
        EXPECT_EQ(peak.load(), static_cast<int>(workers));
        // Replacing threads between items would break this bound even if the peak stayed right.
        EXPECT_LE(threads.size(), workers);
    }
}

TEST(ConcurrentPoolTest, SubmitHandsBackValuesAndExceptions) {
    ConcurrentPool pool(4);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 50; ++i)
        results.push_back(pool.submit([i] { return i * i; }));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(results[i].get(), i * i);
    auto failing = pool.submit([]() -> int { throw std::out_of_range("nope"); });
    EXPECT_THROW(failing.get(), std::out_of_range);
}

TEST(ConcurrentPoolTest, StopDrainsThenRefuses) {
    ConcurrentPool pool(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i)
        pool.async([&] { ++ran; });
    pool.stop();
    // Read without polling, because stop() must return only after all 200 items ran.
    EXPECT_EQ(ran.load(), 200);
    EXPECT_FALSE(pool.async([&] { ++ran; }));
    EXPECT_THROW(pool.submit([] { return 1; }), platform::DispatchError);
}

TEST(ConcurrentPoolTest, ZeroWorkersMeansHardwareThreads) {
    ConcurrentPool pool(0);
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
    EXPECT_EQ(pool.maxWorkers(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(ConcurrentPool::shared().submit([] { return 9; }).get(), 9);
}

} // namespace
