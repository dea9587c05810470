#include "app/services/common/UiThread.h"

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QObject>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include "tests/support/QtPolling.h"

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
    EXPECT_GE(*workNice, backgroundNice);
    EXPECT_GT(*workNice, uiNice);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(::gettid())), uiNice) << "the UI thread itself stays as it was";
}

} // namespace
} // namespace parlora
