// Looks at disks that may stop answering: a hung look gives its place to the next one.
#include <atomic>
#include <chrono>

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include "app/shell/FileLookPool.h"
#include "testing/QtPolling.h"
#include "tests/support/Gate.h"

namespace parlora {
namespace {

using namespace std::chrono_literals;
using testsupport::waitForEvents;

FileLookPool::Options options(int places, int extraPlaces) {
    FileLookPool::Options o;
    o.places = places;
    o.patience = 50ms;
    o.extraPlaces = extraPlaces;
    return o;
}

TEST(FileLookPool, LooksThatHangGiveTheirPlacesToTheNextLookAndTakeThemBackWhenTheyAnswer) {
    testsupport::Gate hung;
    testsupport::Gate::OpenOnExit opened(hung);
    FileLookPool pool(options(2, 8));
    pool.start([&] { hung.pass(); });
    pool.start([&] { hung.pass(); });
    ASSERT_TRUE(waitForEvents([&] { return hung.waiting() == 2; }));

    // Every place is held by a look that does not answer: the next look runs all the same.
    std::atomic<bool> ran{false};
    pool.start([&] { ran = true; });
    ASSERT_TRUE(waitForEvents([&] { return ran.load(); })) << "a look waited for looks that hang";
    ASSERT_TRUE(waitForEvents([&] { return pool.placesGivenUp() == 2; }));
    EXPECT_EQ(pool.running(), 2);

    // They answer: the places they gave up are taken back, and looks go on as before.
    hung.open();
    ASSERT_TRUE(pool.waitForDone(20000));
    EXPECT_EQ(pool.placesGivenUp(), 0);
    EXPECT_EQ(pool.running(), 0);
    std::atomic<int> more{0};
    for (int i = 0; i < 5; ++i) pool.start([&] { ++more; });
    ASSERT_TRUE(waitForEvents([&] { return more.load() == 5; }));
}

TEST(FileLookPool, HungLooksGiveUpNoMorePlacesThanTheBoundAllows) {
    testsupport::Gate hung;
    testsupport::Gate::OpenOnExit opened(hung);
    FileLookPool pool(options(1, 2));
    for (int i = 0; i < 3; ++i) pool.start([&] { hung.pass(); });
    // The first hangs on the pool's one place, each of the next two on a place given up for it.
    ASSERT_TRUE(waitForEvents([&] { return hung.waiting() == 3; }));
    EXPECT_EQ(pool.placesGivenUp(), 2);

    std::atomic<bool> ran{false};
    pool.start([&] { ran = true; });
    // A while for the watch to give up more places, which it must not: three hung looks at a time are
    // the most this pool holds.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(ran.load()) << "more places given up than the bound allows";
    EXPECT_EQ(pool.placesGivenUp(), 2);

    hung.open();
    ASSERT_TRUE(waitForEvents([&] { return ran.load(); }));
    ASSERT_TRUE(pool.waitForDone(20000));
    EXPECT_EQ(pool.placesGivenUp(), 0);
}

} // namespace
} // namespace parlora
