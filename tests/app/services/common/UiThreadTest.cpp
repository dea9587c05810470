#include "app/services/common/UiThread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QObject>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include "testing/QtPolling.h"

namespace parlora {
namespace {

using testsupport::waitForEvents;

TEST(UiThread, PostsFromAWorkerArriveInOrderOnTheObjectsThreadWithTheOutcomeLast) {
    QObject target;
    UiThread ui(&target);
    QThreadPool pool;
    std::vector<int> arrived;
    std::vector<bool> onTargetThread;
    std::optional<int> result;
    const auto post = ui.poster();
    ui.run<int>(
        pool,
        [post, &arrived, &onTargetThread, &target] {
            for (int i = 0; i < 200; ++i)
                post([i, &arrived, &onTargetThread, &target] {
                    arrived.push_back(i);
                    onTargetThread.push_back(QThread::currentThread() == target.thread());
                });
            return 42;
        },
        [&](Outcome<int> outcome) {
            EXPECT_EQ(arrived.size(), 200u); // every piece before the outcome
            result = outcome.value;
        });
    ASSERT_TRUE(waitForEvents([&] { return result.has_value(); }));
    EXPECT_EQ(*result, 42);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(arrived[std::size_t(i)], i);
    EXPECT_EQ(std::count(onTargetThread.begin(), onTargetThread.end(), false), 0);
}

TEST(UiThread, AFailureArrivesAsItsDescriptionAndNothingArrivesOnceTheObjectIsGone) {
    auto target = std::make_unique<QObject>();
    auto ui = std::make_unique<UiThread>(target.get());
    QThreadPool pool;
    std::optional<std::string> failure;
    ui->run<int>(
        pool, []() -> int { throw std::runtime_error("Server weg"); },
        [&](Outcome<int> outcome) {
            EXPECT_FALSE(outcome.succeeded());
            failure = outcome.errorDescription();
        });
    ASSERT_TRUE(waitForEvents([&] { return failure.has_value(); }));
    EXPECT_EQ(*failure, "Server weg");

    // The owner goes while its work runs: the work's posts and its outcome are dropped.
    const auto post = ui->poster();
    std::atomic<bool> release{false};
    bool delivered = false;
    ui->run<int>(
        pool,
        [&release] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 1;
        },
        [&](Outcome<int>) { delivered = true; });
    ui.reset();
    target.reset();
    release = true;
    pool.waitForDone();
    EXPECT_FALSE(post([&] { delivered = true; }));
    waitForEvents([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(delivered);
}

// Background work takes the processor only after the UI thread: a worker running a whole model
// cannot keep the window from painting.
TEST(UiThread, WorkRunsBelowTheUiThreadsPriority) {
    QObject target;
    UiThread ui(&target);
    QThreadPool pool;
    const int uiNice = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    std::optional<int> workNice;
    ui.run<int>(pool, [] { return ::getpriority(PRIO_PROCESS, id_t(::gettid())); },
                [&](Outcome<int> outcome) { workNice = outcome.value; });
    ASSERT_TRUE(waitForEvents([&] { return workNice.has_value(); }));
    EXPECT_EQ(*workNice, std::min(uiNice + backgroundNice, lowestNice));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(::gettid())), uiNice) << "the UI thread itself stays as it was";
    if (uiNice >= lowestNice) GTEST_SKIP() << "this test runs at the least priority there is: nothing can go below it";
    EXPECT_GT(*workNice, uiNice);
}

// A program started with `nice` keeps its work below its window: the distance counts from the UI
// thread's own priority, so the window started at nice 10 does not share its turn with a model's
// threads. Each case raises the UI thread's nice further (a process cannot lower it again unless
// privileged), in a child of its own so this program keeps its priority.
TEST(UiThread, WorkStaysBelowAUiThreadStartedWithNice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto niceOf = [](pid_t thread) { return ::getpriority(PRIO_PROCESS, id_t(thread)); };
            for (const int started : {0, 5, 10, 15, lowestNice}) {
                const int uiNice = std::max(started, niceOf(::getpid()));
                ::setpriority(PRIO_PROCESS, id_t(::getpid()), uiNice);
                int workNice = -100;
                std::thread([&] {
                    yieldToUiThread();
                    workNice = niceOf(::gettid());
                }).join();
                const int expected = std::min(uiNice + backgroundNice, lowestNice);
                if (niceOf(::getpid()) != uiNice || workNice != expected) {
                    std::fprintf(stderr, "UI thread at nice %d: work ran at %d, not %d\n", niceOf(::getpid()), workNice,
                                 expected);
                    std::_Exit(1);
                }
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A caller on the object's thread gets the work done before call() returns (a signal emitted there
// reaches its direct handlers at once); from a worker it arrives queued, on the object's thread.
TEST(UiThread, ACallRunsAtOnceOnTheObjectsThreadAndQueuedFromAWorker) {
    auto target = std::make_unique<QObject>();
    auto ui = std::make_unique<UiThread>(target.get());
    bool ranAtOnce = false;
    EXPECT_TRUE(ui->call([&] { ranAtOnce = true; }));
    EXPECT_TRUE(ranAtOnce);

    // Work run by a call may call again without waiting for itself.
    int nested = 0;
    ui->call([&] { ui->call([&] { ++nested; }); });
    EXPECT_EQ(nested, 1);

    QThreadPool pool;
    const auto call = ui->caller();
    std::atomic<bool> ranOnWorker{false};
    std::optional<bool> onTargetThread;
    ui->start(pool, [call, &ranOnWorker, &onTargetThread, &target] {
        call([&onTargetThread, &target] { onTargetThread = QThread::currentThread() == target->thread(); });
        ranOnWorker = true;
    });
    ASSERT_TRUE(pool.waitForDone(10000));
    EXPECT_TRUE(ranOnWorker);
    EXPECT_FALSE(onTargetThread.has_value()) << "a call from a worker does not run on the worker";
    ASSERT_TRUE(waitForEvents([&] { return onTargetThread.has_value(); }));
    EXPECT_TRUE(*onTargetThread);

    ui.reset();
    bool ranAfterwards = false;
    EXPECT_FALSE(call([&] { ranAfterwards = true; }));
    EXPECT_FALSE(ranAfterwards);
}

// Work that starts a process meant to outlive it (a server) keeps the pool's priority, which the
// process inherits; everything else goes below the UI thread (a run's case is the test above).
TEST(UiThread, WorkTakesThePriorityItAsksFor) {
    QObject target;
    UiThread ui(&target);
    const auto niceOfThisThread = [] { return ::getpriority(PRIO_PROCESS, id_t(::gettid())); };
    const int uiNice = niceOfThisThread();
    struct Case {
        UiThread::Priority priority;
        bool started; // start() instead of run()
        bool lowered;
    } cases[] = {{UiThread::Priority::poolsOwn, false, false},
                 {UiThread::Priority::belowUiThread, true, true},
                 {UiThread::Priority::poolsOwn, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.started ? "start " : "run ") + (c.lowered ? "below the UI thread" : "the pool's own"));
        QThreadPool pool; // fresh threads, at the priority of the thread that makes them
        std::optional<int> workNice;
        if (c.started) {
            std::atomic<int> seen{-100};
            ui.start(pool, [&seen, niceOfThisThread] { seen = niceOfThisThread(); }, c.priority);
            ASSERT_TRUE(pool.waitForDone(10000));
            workNice = seen.load();
        } else {
            ui.run<int>(pool, niceOfThisThread, [&](Outcome<int> outcome) { workNice = outcome.value; }, c.priority);
            ASSERT_TRUE(waitForEvents([&] { return workNice.has_value(); }));
        }
        if (c.lowered)
            EXPECT_EQ(*workNice, std::min(uiNice + backgroundNice, lowestNice));
        else
            EXPECT_EQ(*workNice, uiNice);
    }
}

} // namespace
} // namespace parlora
