/*
 * Runs the same shutdown scenarios against a serial queue and pools of one and three threads.
 * Promises act as gates that fix the order: work is handed in first, then the stop or destruction
 * begins, and only then is the held work let go. Each item marks its thread in ThreadEnds, so the
 * tests can tell whether the worker threads really ended, not just whether the work ran.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/ConcurrentPool.h"
#include "platform/dispatch/SerialQueue.h"
#include "tests/platform/dispatch/ThreadEnds.h"
#include "tests/support/Polling.h"

namespace {

using platform::ConcurrentPool;
using platform::Executor;
using platform::SerialQueue;
using testsupport::ThreadEnds;
using testsupport::waitFor;
using namespace std::chrono_literals;

// Both executors end the same way when their own work stops or destroys them: the thread that runs
// that work cannot join itself, yet none of their threads may be left running unowned.
struct Kind {
    std::string name;
    // Makes a fresh executor on each call, since a stopped one takes no more work.
    std::function<std::shared_ptr<Executor>()> make;
    std::function<void(Executor&)> stop;
};

// Builds a Kind for one concrete executor type. The arguments are captured by copy, so make can
// run repeatedly, and the downcast in stop holds only for executors that came from the same Kind's
// make.
template <class E, class... Args>
Kind kindOf(std::string name, Args... args) {
    return {std::move(name), [=] { return std::make_shared<E>(args...); },
            [](Executor& executor) { static_cast<E&>(executor).stop(); }};
}

std::vector<Kind> kinds() {
    return {kindOf<SerialQueue>("serial queue", "own-stop"), kindOf<ConcurrentPool>("pool of one", 1, "own-stop"),
            kindOf<ConcurrentPool>("pool of three", 3, "own-stop")};
}

TEST(ExecutorStopTest, AStopFromItsOwnWorkReturnsAtOnceAndTheOwnerStillWaitsForThatWork) {
    for (const Kind& kind : kinds()) {
        // The owner's part is tried both ways: a second stop() after the one from inside, and the
        // destructor running on an executor already stopped.
        for (const bool byDestructor : {false, true}) {
            SCOPED_TRACE(kind.name + (byDestructor ? ", ended by its destructor" : ", ended by stop()"));
            std::shared_ptr<Executor> executor = kind.make();
            ThreadEnds threads;
            std::promise<void> go, gate;
            auto started = go.get_future().share();
            auto opened = gate.get_future().share();
            std::atomic<bool> stopReturned{false}, finished{false};
            std::atomic<int> drained{0};
            ASSERT_TRUE(executor->async([&, started, opened] {
                threads.mark();
                // Holds back the stop until the five further items are handed in; an earlier stop
                // would have them refused.
                started.wait();
                kind.stop(*executor);
                stopReturned = true;
                // Keeps this item running after its own stop has returned, which gives the owner
                // something to wait for.
                opened.wait();
                finished = true;
            }));
            for (int i = 0; i < 5; ++i)
                ASSERT_TRUE(executor->async([&] {
                    threads.mark();
                    ++drained;
                }));
            go.set_value();
            ASSERT_TRUE(waitFor([&] { return stopReturned.load(); })) << "a stop from its own work does not wait for it";
            EXPECT_FALSE(executor->async([] {})) << "stopped is stopped, whoever stopped it";

            std::atomic<bool> ownerReturned{false};
            std::thread owner([&] {
                if (byDestructor)
                    executor.reset();
                else
                    kind.stop(*executor);
                ownerReturned = true;
            });
            // A short wait is enough to catch an owner that returns early; the item cannot finish
            // before the gate opens.
            EXPECT_FALSE(waitFor([&] { return ownerReturned.load(); }, 30ms)) << "the owner waits for the work in hand";
            gate.set_value();
            owner.join();
            EXPECT_TRUE(finished.load());
            EXPECT_EQ(drained.load(), 5) << "work handed in before the stop still runs";
            // Checked at once rather than polled: when the owner returns, the threads must already
            // be joined, including the one that called stop from its own work.
            EXPECT_TRUE(threads.allEnded()) << threads.ended() << " of " << threads.marked()
                                            << " worker threads had ended when the owner returned: one was not joined";
        }
    }
}

TEST(ExecutorStopTest, DestroyedFromItsOwnWorkItWaitsForItsOtherWorkersDrainsAndEveryThreadEnds) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        std::shared_ptr<Executor> executor = kind.make();
        Executor* raw = executor.get();
        ThreadEnds threads;
        std::promise<void> go, gate;
        auto started = go.get_future().share();
        auto opened = gate.get_future().share();
        std::atomic<bool> destroyed{false};
        std::atomic<int> after{0};
        // Everything is handed in before the destroying work may start: afterwards `raw` is gone.
        ASSERT_TRUE(raw->async([&, opened] {
            threads.mark();
            opened.wait();
        }));
        // The work takes over the only owning pointer, so its reset() runs the destructor on a
        // worker thread. The lambda is mutable because reset() changes the captured pointer.
        ASSERT_TRUE(raw->async([&, started, owned = std::move(executor)]() mutable {
            threads.mark();
            started.wait();
            owned.reset();
            destroyed = true;
        }));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(raw->async([&] {
                threads.mark();
                ++after;
            }));
        go.set_value();
        // With one thread the destroying work cannot even start while the first item holds the
        // gate. With three it can start, but the destructor must wait for the worker at that gate.
        EXPECT_FALSE(waitFor([&] { return destroyed.load(); }, 30ms)) << "it waits for the work its other workers hold";
        gate.set_value();
        ASSERT_TRUE(waitFor([&] { return destroyed.load(); })) << "destroying it from its own work does not hang";
        EXPECT_TRUE(waitFor([&] { return after.load() == 3; })) << "what was handed in still runs";
        // Polled, unlike the owner's case: destroyed is set by work still running on its thread,
        // so that thread ends some time later and nobody here can join it.
        EXPECT_TRUE(waitFor([&] { return threads.allEnded(); }))
            << threads.ended() << " of " << threads.marked() << " worker threads ended";
    }
}

} // namespace
