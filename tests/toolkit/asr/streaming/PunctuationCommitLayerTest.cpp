// Committed and ghost text of the punctuation commit layer.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Polling.h"
#include "toolkit/asr/streaming/PunctuationCommitLayer.h"

using namespace sonexa;
using namespace std::chrono_literals;

namespace {

// A layer that never commits on its own within a test.
PunctuationCommitLayer quietLayer() { return PunctuationCommitLayer({".", "?", "!", "\u3002"}, false, 60.0); }

} // namespace

TEST(PunctuationCommitLayerTest, UpdatesCommitThroughTheLastMark) {
    struct Case {
        const char* text;
        const char* committed;
        const char* ghost;
        const char* mark;
    };
    const Case cases[] = {
        {"Hello there. How are", "Hello there. ", "How are", "."},
        {"Is it done?", "Is it done? ", "", "?"},
        {"Yes.  Next", "Yes.  ", "Next", "."},
        {"One. Two! Three", "One. Two! ", "Three", "!"},
        {"Gut\u3002Weiter", "Gut\u3002 ", "Weiter", "\u3002"},
    };
    for (const auto& c : cases) {
        auto layer = quietLayer();
        const auto update = layer.update(c.text);
        EXPECT_EQ(update.committedText, c.committed) << c.text;
        EXPECT_EQ(update.ghostText, c.ghost) << c.text;
        EXPECT_EQ(update.totalText, std::string(c.committed) + c.ghost) << c.text;
        ASSERT_TRUE(update.lastCommitReason) << c.text;
        EXPECT_EQ(*update.lastCommitReason, CommitReason::punctuation(c.mark)) << c.text;
        EXPECT_FALSE(layer.hasPendingDebounce()) << c.text;
    }
}

TEST(PunctuationCommitLayerTest, UpdatesWithoutMarksReplaceTheGhostText) {
    auto layer = quietLayer();
    layer.update("First. hel");
    const auto update = layer.update("hello wor");
    EXPECT_EQ(update.committedText, "First. ");
    EXPECT_EQ(update.ghostText, "hello wor");
    EXPECT_EQ(update.totalText, "First. hello wor");
    EXPECT_FALSE(update.lastCommitReason);
    EXPECT_TRUE(layer.hasPendingDebounce());
}

TEST(PunctuationCommitLayerTest, ManualAndEndOfUtteranceCommitsJoinWithOneSpace) {
    auto layer = quietLayer();
    layer.update("no marks here");
    auto update = layer.commitManually();
    EXPECT_EQ(update.committedText, "no marks here");
    EXPECT_EQ(update.ghostText, "");
    EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());
    EXPECT_FALSE(layer.hasPendingDebounce());

    layer.update("and more");
    update = layer.commitEndOfUtterance();
    EXPECT_EQ(update.committedText, "no marks here and more");
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());

    // Nothing to commit still reports; a direct commit with empty ghost text reports nothing.
    std::vector<CommitLayerUpdate> reported;
    layer.setUpdateCallback([&](const CommitLayerUpdate& u) { reported.push_back(u); });
    update = layer.commitManually();
    EXPECT_EQ(update.committedText, "no marks here and more");
    layer.commit(CommitReason::debounceTimeout());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].lastCommitReason, CommitReason::manualCommit());
}

TEST(PunctuationCommitLayerTest, ResetClearsEverythingAndReportsIt) {
    auto layer = quietLayer();
    std::vector<CommitLayerUpdate> reported;
    layer.setUpdateCallback([&](const CommitLayerUpdate& u) { reported.push_back(u); });
    layer.update("Done. tail");
    layer.reset();
    EXPECT_EQ(layer.committedText(), "");
    EXPECT_EQ(layer.ghostText(), "");
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1].totalText, "");
    EXPECT_FALSE(reported[1].lastCommitReason);
}

TEST(PunctuationCommitLayerTest, GhostTextIsCommittedOnceAfterTheDebounceTimeout) {
    PunctuationCommitLayer layer({"."}, true, 0.05);
    std::mutex mutex;
    std::vector<CommitLayerUpdate> reported;
    layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
        std::lock_guard lock(mutex);
        reported.push_back(u);
    });
    auto timeouts = [&] {
        std::lock_guard lock(mutex);
        return std::count_if(reported.begin(), reported.end(), [](const CommitLayerUpdate& u) {
            return u.lastCommitReason == CommitReason::debounceTimeout();
        });
    };
    layer.update("Earlier.");
    layer.update("still");
    layer.update("still talking");
    ASSERT_TRUE(testsupport::waitFor([&] { return timeouts() == 1; }, 5s));
    EXPECT_EQ(layer.committedText(), "Earlier. still talking");
    EXPECT_EQ(layer.ghostText(), "");
    // Time passing is the point: nothing may happen within three timeouts.
    std::this_thread::sleep_for(150ms); // a second timeout would have fired by now
    EXPECT_EQ(timeouts(), 1);
}

// Every update restarts the wait, so a commit by timeout never comes sooner than the timeout after the
// latest update, however slowly the test runs. The updates span several timeouts: a wait counted
// from an earlier update would commit within the series, too soon after its latest update.
TEST(PunctuationCommitLayerTest, UpdatesFasterThanTheTimeoutNeverCommit) {
    using Clock = std::chrono::steady_clock;
    PunctuationCommitLayer layer({"."}, true, 0.1);
    std::mutex mutex;
    Clock::time_point calling;      // taken just before the update being made
    Clock::time_point latestUpdate; // `calling` of the latest update the layer took
    std::vector<Clock::duration> sinceLatestUpdate; // at each commit by timeout
    layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
        std::lock_guard lock(mutex);
        if (u.lastCommitReason == CommitReason::debounceTimeout())
            sinceLatestUpdate.push_back(Clock::now() - latestUpdate);
        else
            latestUpdate = calling;
    });
    for (int i = 0; i < 20; ++i) {
        {
            std::lock_guard lock(mutex);
            calling = Clock::now();
        }
        layer.update("partial " + std::to_string(i));
        std::this_thread::sleep_for(20ms); // the pace of the updates, a fifth of the timeout
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return layer.ghostText().empty(); }, 5s));
    EXPECT_TRUE(layer.committedText().ends_with("partial 19")) << layer.committedText();
    std::lock_guard lock(mutex);
    EXPECT_FALSE(sinceLatestUpdate.empty());
    for (const auto waited : sinceLatestUpdate) EXPECT_GE(waited, 100ms);
}

TEST(PunctuationCommitLayerTest, WithoutCommitOnTimeoutGhostTextStays) {
    PunctuationCommitLayer layer({"."}, false, 0.01);
    layer.update("waiting");
    std::this_thread::sleep_for(80ms); // time passing is the point: eight timeouts, and no commit
    EXPECT_EQ(layer.ghostText(), "waiting");
    EXPECT_EQ(layer.committedText(), "");
}

TEST(PunctuationCommitLayerTest, RefusesAnUnusableTimeout) {
    for (double timeout : {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(PunctuationCommitLayer({"."}, true, timeout), std::invalid_argument) << timeout;
}

TEST(PunctuationCommitLayerTest, LastPunctuationIndexIsTheByteOffsetOfTheLastMark) {
    auto layer = quietLayer();
    EXPECT_EQ(layer.lastPunctuationIndex("a.b.c"), 3u);
    EXPECT_EQ(layer.lastPunctuationIndex("\u00e4\u3002x"), 2u);
    EXPECT_FALSE(layer.lastPunctuationIndex("none"));
}
