/*
 * Puts the lock types and the early stop flags under load from eight threads, and pins down their
 * single-threaded rules for exceptions, copies, JSON and missing entries. The threaded tests share
 * one helper that starts the threads and joins them, after which the main thread checks the
 * totals. Work on the threads reports trouble through atomics instead of assertions.
 */
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/support/EarlyStopActor.h"
#include "engine/support/PropertyLock.h"
#include "engine/support/UnfairLock.h"

using namespace vantor;

namespace {

constexpr int threadCount = 8;

// Calls work(t) on one thread for each t from 0 to 7 and returns after all have finished, so the
// work may capture the caller's locals by reference. An exception leaving the work would end the
// process.
template <typename Work>
void runOnThreads(Work work) {
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while earlier threads may still
    // be starting.
    for (int t = 0; t < threadCount; ++t) threads.emplace_back([&, t] { work(t); });
    for (auto& thread : threads) thread.join();
}

} // namespace

TEST(UnfairLockTest, GuardsACounterAcrossEightThreads) {
    UnfairLock lock;
    // Deliberately not atomic: only the lock keeps the 160000 increments from overwriting each
    // other.
    long counter = 0;
    runOnThreads([&](int) {
        for (int i = 0; i < 20000; ++i) lock.withLock([&] { ++counter; });
    });
    EXPECT_EQ(counter, threadCount * 20000L);
}

TEST(UnfairLockTest, ReturnsTheBodysResultAndIsFreeAfterAThrow) {
    UnfairLock lock;
    EXPECT_EQ(lock.withLock([] { return 41 + 1; }), 42);
    EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("body failed"); }), std::runtime_error);
    // The lock was released: a second take from another thread succeeds at once.
    bool ran = false;
    // If the throw had left the lock taken, this would hang instead of failing. The join also
    // makes the plain bool readable here.
    std::thread([&] { lock.withLock([&] { ran = true; }); }).join();
    EXPECT_TRUE(ran);
}

TEST(PropertyLockTest, ModifyLosesNoUpdateUnderEightThreads) {
    PropertyLock<std::vector<int>> segments;
    PropertyLock<double> total(0.0);
    runOnThreads([&](int t) {
        for (int i = 0; i < 2000; ++i) {
            // Reading and writing happen under one hold of the lock. A separate read followed by a
            // write would let two threads start from the same value and lose a change.
            segments.modify([&](std::vector<int>& list) { list.push_back(t); });
            total.modify([](double& value) { value += 0.5; });
        }
    });
    EXPECT_EQ(segments.wrappedValue().size(), static_cast<std::size_t>(threadCount * 2000));
    // Multiples of 0.5 are exact in binary at this size, so 16000 additions give exactly 8000 in
    // whatever order the threads ran.
    EXPECT_DOUBLE_EQ(total.wrappedValue(), threadCount * 2000 * 0.5);
}

TEST(PropertyLockTest, ReadsAndWritesAreWholeValues) {
    // Writers alternate between two whole strings; a reader must never see a mix of them.
    const std::string a(256, 'a'), b(256, 'b');
    PropertyLock<std::string> text(a);
    std::atomic<bool> torn{false};
    runOnThreads([&](int t) {
        for (int i = 0; i < 5000; ++i) {
            // Even threads write and odd threads read, four of each, so reads overlap with writes.
            if (t % 2 == 0) {
                text = (i % 2 == 0) ? b : a;
            } else {
                // Takes a copy of its own, so both comparisons look at the same value even if a
                // writer steps in between.
                std::string seen = text.wrappedValue();
                if (seen != a && seen != b) torn = true;
            }
        }
    });
    EXPECT_FALSE(torn);
}

// There is no rollback: the value goes from 1 to 5 and stays 5 after the exception. The later
// write would hang if the lock were still held.
TEST(PropertyLockTest, ModifyThatThrowsKeepsTheChangeSoFarAndFreesTheLock) {
    PropertyLock<int> value(1);
    EXPECT_THROW(value.modify([](int& v) {
        v = 5;
        throw std::runtime_error("half way");
    }),
                 std::runtime_error);
    EXPECT_EQ(value.wrappedValue(), 5);
    value.setWrappedValue(7);
    EXPECT_EQ(value.wrappedValue(), 7);
}

TEST(PropertyLockTest, CopiesCarryTheValueAndStayIndependentInValue) {
    PropertyLock<std::string> original(std::string("first"));
    PropertyLock<std::string> copy = original;
    EXPECT_EQ(copy.wrappedValue(), "first");
    // Assigning a plain value replaces what this copy holds, and the original keeps "first".
    copy = std::string("second");
    EXPECT_EQ(original.wrappedValue(), "first");
    EXPECT_EQ(copy.wrappedValue(), "second");
}

namespace {

struct GuardedResult {
    PropertyLock<std::string> text;
    PropertyLock<std::vector<int>> tokens;
};
// These converters sit in the same namespace as the type, because the JSON library finds them by
// argument lookup.
void to_json(nlohmann::json& j, const GuardedResult& r) { j = {{"text", r.text}, {"tokens", r.tokens}}; }
void from_json(const nlohmann::json& j, GuardedResult& r) {
    r.text = j.at("text").get<PropertyLock<std::string>>();
    r.tokens = j.at("tokens").get<PropertyLock<std::vector<int>>>();
}

// The unguarded twin, used as the reference encoding. It is only written, so it has no from_json.
struct PlainResult {
    std::string text;
    std::vector<int> tokens;
};
void to_json(nlohmann::json& j, const PlainResult& r) { j = {{"text", r.text}, {"tokens", r.tokens}}; }

} // namespace

TEST(PropertyLockTest, JsonFormIsTheValuesOwn) {
    GuardedResult guarded;
    guarded.text = std::string("Hallo Welt");
    guarded.tokens = std::vector<int>{1, 2, 3};
    nlohmann::json encoded = guarded;
    // Comparing the dumped text shows that the wrapper adds no layer of its own around the value.
    EXPECT_EQ(encoded.dump(), nlohmann::json(PlainResult{"Hallo Welt", {1, 2, 3}}).dump());
    EXPECT_EQ(encoded.at("text"), "Hallo Welt");

    auto decoded = encoded.get<GuardedResult>();
    EXPECT_EQ(decoded.text.wrappedValue(), "Hallo Welt");
    EXPECT_EQ(decoded.tokens.wrappedValue(), (std::vector<int>{1, 2, 3}));

    nlohmann::json wrongKind = 12;
    EXPECT_THROW(wrongKind.get<PropertyLock<std::string>>(), nlohmann::json::type_error);
}

TEST(EarlyStopActorTest, FlagTable) {
    EarlyStopActor actor;
    const UUID window = UUID::random();
    const UUID other = UUID::random();

    EXPECT_FALSE(actor.get(window));
    // get() answers false both for an unknown window and for one set to false; remove() tells them
    // apart by returning nullopt for the unknown one.
    EXPECT_EQ(actor.remove(window), std::nullopt);

    actor.set(false, window);
    EXPECT_FALSE(actor.get(window));
    actor.set(true, window);
    EXPECT_TRUE(actor.get(window));
    EXPECT_FALSE(actor.get(other));

    // Removal hands back the last flag and forgets the window, so a second removal finds nothing.
    EXPECT_EQ(actor.remove(window), std::optional<bool>(true));
    EXPECT_FALSE(actor.get(window));
    EXPECT_EQ(actor.remove(window), std::nullopt);
}

TEST(EarlyStopActorTest, EightThreadsEachOwnTheirWindow) {
    EarlyStopActor actor;
    std::vector<UUID> windows;
    for (int t = 0; t < threadCount; ++t) windows.push_back(UUID::random());
    std::atomic<int> wrong{0};
    runOnThreads([&](int t) {
        for (int i = 0; i < 2000; ++i) {
            // The id list is filled before the threads start and only read afterwards. Each thread
            // touches just its own id, so what it reads back must be what it wrote, although the
            // table itself is shared.
            const UUID& id = windows[static_cast<std::size_t>(t)];
            actor.set(false, id);
            if (actor.get(id)) ++wrong;
            actor.set(true, id);
            if (!actor.get(id)) ++wrong;
            if (actor.remove(id) != std::optional<bool>(true)) ++wrong;
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    for (const auto& id : windows) EXPECT_EQ(actor.remove(id), std::nullopt);
}
