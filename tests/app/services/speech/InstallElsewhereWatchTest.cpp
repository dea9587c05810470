// Where the work of a load refused because another program installs the model runs: on the pool of
// the program's other model work, at its priority, and never on a thread left to run on its own.
#include "app/services/speech/InstallElsewhereWatch.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "app/services/common/UiThread.h"
#include "tests/support/Polling.h"

using namespace parlora;
using namespace std::chrono_literals;

namespace {

int ownNice() { return ::getpriority(PRIO_PROCESS, id_t(::gettid())); }

// The thread a task handed to the pool runs on (the pool has one).
std::thread::id poolThread(QThreadPool& pool) {
    std::promise<std::thread::id> id;
    UiThread::start(pool, [&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

// While the other program's install is at work the watch holds no worker: other model work runs on
// the one-thread pool meanwhile. Once that install has ended, the load runs on the pool's thread, below
// the window's priority as every other model load does.
TEST(InstallElsewhereWatchTest, TheLoadRunsOnThePoolOfTheOtherModelWorkAtItsPriority) {
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    std::atomic<int> looks{0};
    std::atomic<bool> otherInstallAtWork{true};
    std::promise<std::pair<std::thread::id, int>> loadedOn;
    InstallElsewhereWatch watch(1ms, pool);
    InstallElsewhereWatch::Probe probe;
    probe.placed = [] { return false; };
    probe.heldElsewhere = [&] {
        ++looks;
        return otherInstallAtWork.load();
    };
    probe.load = [&](std::stop_token) { loadedOn.set_value({std::this_thread::get_id(), ownNice()}); };
    watch.start(probe);

    ASSERT_TRUE(testsupport::waitFor([&] { return looks >= 3; }));
    std::promise<void> otherWork;
    UiThread::start(pool, [&otherWork] { otherWork.set_value(); });
    EXPECT_EQ(otherWork.get_future().wait_for(20s), std::future_status::ready) << "the waiting watch held the worker";
    EXPECT_TRUE(watch.watching());

    otherInstallAtWork = false;
    auto loaded = loadedOn.get_future();
    ASSERT_EQ(loaded.wait_for(20s), std::future_status::ready);
    const auto [thread, nice] = loaded.get();
    EXPECT_EQ(thread, poolThread(pool)) << "the load ran on a thread of its own";
    EXPECT_EQ(nice, backgroundWorkNice()) << "the load ran above the other model work";
    EXPECT_TRUE(testsupport::waitFor([&] { return !watch.watching(); }));
}

// A load that stops its own watch (the program ends from within it) leaves no thread running on its
// own: the watch, when it goes, still waits for that load to return.
TEST(InstallElsewhereWatchTest, AWatchStoppedFromItsOwnLoadStillWaitsForThatLoadWhenItGoes) {
    QThreadPool pool;
    auto watch = std::make_unique<InstallElsewhereWatch>(1ms, pool);
    std::promise<bool> stoppedFromLoad;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> loadEnded{false};
    InstallElsewhereWatch::Probe probe;
    probe.placed = [] { return true; };
    probe.heldElsewhere = [] { return false; };
    probe.load = [&](std::stop_token stop) {
        watch->stop();
        stoppedFromLoad.set_value(stop.stop_requested());
        released.wait();
        loadEnded = true;
    };
    watch->start(probe);
    auto stopped = stoppedFromLoad.get_future();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(stopped.get()) << "the load of a stopped watch is asked to stop";
    EXPECT_FALSE(watch->watching());

    std::atomic<bool> gone{false};
    bool loadEndedWhenGone = false;
    std::thread destroyer([&] {
        watch.reset();
        loadEndedWhenGone = loadEnded;
        gone = true;
    });
    EXPECT_FALSE(testsupport::waitFor([&] { return gone.load(); }, 200ms)) << "the watch went while its load ran on";
    release.set_value();
    destroyer.join();
    EXPECT_TRUE(loadEndedWhenGone);
    pool.waitForDone();
}

} // namespace
