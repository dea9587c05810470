/*
 * Runs tasks through a group on a pool or a queue and checks what a waiter sees: finished work, a
 * task's exception, a timeout or a refusal. The group counts its members and hands each task a
 * stop token that cancel() triggers. Task lambdas capture locals by reference, so a test has to
 * wait for them before it returns.
 */
#include "platform/dispatch/TaskGroup.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch/ConcurrentPool.h"
#include "platform/dispatch/SerialQueue.h"

namespace {

using platform::ConcurrentPool;
using platform::TaskGroup;
using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitReturnsWhenEveryTaskFinished) {
    ConcurrentPool pool(4);
    TaskGroup group;
    std::atomic<int> done{0};
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(group.run(pool, [&](std::stop_token) {
            std::this_thread::sleep_for(1ms);
            ++done;
        }));
    group.wait();
    EXPECT_EQ(done.load(), 64);
    EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroupTest, TheFirstExceptionReachesTheWaiterOnce) {
    platform::SerialQueue queue;
    TaskGroup group;
    std::atomic<int> done{0};
    group.run(queue, [&](std::stop_token) { ++done; });
    // The serial queue fixes the order, so "first" is thrown before "second"; on a pool either
    // could win.
    group.run(queue, [](std::stop_token) { throw std::runtime_error("first"); });
    group.run(queue, [](std::stop_token) { throw std::logic_error("second"); });
    group.run(queue, [&](std::stop_token) { ++done; });
    try {
        group.wait();
        ADD_FAILURE() << "wait() should rethrow";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    EXPECT_EQ(done.load(), 2);
    // The first wait already handed the exception out, so this one returns normally.
    EXPECT_NO_THROW(group.wait());
}

TEST(TaskGroupTest, CancelReachesRunningTasks) {
    ConcurrentPool pool(3);
    TaskGroup group;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i)
        group.run(pool, [&](std::stop_token token) {
            ++started;
            while (!token.stop_requested())
                std::this_thread::sleep_for(1ms);
        });
    // The tasks loop until their token is stopped, so this wait has to time out.
    EXPECT_FALSE(group.waitFor(20ms));
    group.cancel();
    EXPECT_TRUE(group.waitFor(5s));
    EXPECT_EQ(started.load(), 3);
    EXPECT_TRUE(group.token().stop_requested());
}

TEST(TaskGroupTest, ManualMembershipAndRefusedWork) {
    TaskGroup group;
    group.enter();
    group.enter();
    EXPECT_EQ(group.running(), 2u);
    std::thread other([&] { group.leave(); group.leave(); });
    EXPECT_TRUE(group.waitFor(5s));
    other.join();

    ConcurrentPool stopped(1);
    stopped.stop();
    EXPECT_FALSE(group.run(stopped, [](std::stop_token) {}));
    // A refused task must not stay counted, or the zero-length wait below would fail.
    EXPECT_EQ(group.running(), 0u);
    EXPECT_TRUE(group.waitFor(0ms));
}

} // namespace
