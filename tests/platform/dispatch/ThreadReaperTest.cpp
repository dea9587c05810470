/*
 * Checks that destroying a reaper blocks until its adopted threads have ended, whether a caller or
 * the thread itself hands the handle over. Each started thread marks itself in a ThreadEnds
 * counter and then waits on a shared future, so the test decides when it may end.
 */
#include "platform/dispatch/ThreadReaper.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/dispatch/ThreadEnds.h"
#include "tests/support/Polling.h"

namespace {

using platform::ThreadReaper;
using testsupport::ThreadEnds;
using testsupport::waitFor;
using namespace std::chrono_literals;

// A thread that waits for `opened`; when `bySelf`, it hands itself to the reaper (as a queue
// destroyed from its own work does), else the caller does.
void startAdopted(ThreadReaper& reaper, ThreadEnds& threads, std::shared_future<void> opened, bool bySelf) {
    // A running thread has no access to its own std::thread object, so the handle reaches it
    // through this promise once construction is done.
    std::promise<std::thread> handle;
    std::thread thread([&reaper, &threads, opened, bySelf, self = handle.get_future()]() mutable {
        threads.mark();
        if (bySelf) reaper.adopt(self.get());
        opened.wait();
    });
    if (bySelf)
        handle.set_value(std::move(thread));
    else
        reaper.adopt(std::move(thread));
}

TEST(ThreadReaperTest, GoingAwayItWaitsForEveryThreadItAdopted) {
    for (const int count : {1, 3}) {
        for (const bool bySelf : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (bySelf ? " threads adopting themselves" : " threads handed over"));
            auto reaper = std::make_unique<ThreadReaper>();
            ThreadEnds threads;
            std::promise<void> gate;
            auto opened = gate.get_future().share();
            for (int i = 0; i < count; ++i) startAdopted(*reaper, threads, opened, bySelf);
            ASSERT_TRUE(waitFor([&] { return threads.marked() == count; }));
            std::atomic<bool> gone{false};
            // The reset blocks while adopted threads run, so it gets its own thread and this one
            // stays free to watch `gone` and open the gate.
            std::thread owner([&] {
                reaper.reset();
                gone = true;
            });
            EXPECT_FALSE(waitFor([&] { return gone.load(); }, 30ms)) << "it waits for threads still running";
            gate.set_value();
            owner.join();
            EXPECT_EQ(threads.ended(), count) << "every adopted thread had ended when the reaper was gone";
        }
    }
}

TEST(ThreadReaperTest, ThreadsThatAlreadyEndedOrWereNeverStartedLetItGoAtOnce) {
    ThreadEnds threads;
    {
        ThreadReaper reaper;
        // A default-constructed std::thread is not joinable, so adopting it must leave nothing to
        // wait for.
        reaper.adopt(std::thread());
        std::promise<void> open;
        // Set beforehand, so the thread passes its wait and ends without further help.
        open.set_value();
        startAdopted(reaper, threads, open.get_future().share(), true);
        EXPECT_TRUE(waitFor([&] { return threads.ended() == 1; })) << "a thread that ends is not kept waiting for the reaper to go";
    }
    EXPECT_EQ(threads.ended(), 1);
}

} // namespace
