/*
 * Checks how decoded tokens get word times: the alignment path through a weight matrix, the
 * joining of punctuation to words, the limits on word length, and the entry point that attaches
 * words to segments. The tests call the seeker's steps one by one with small handmade inputs, so a
 * failure points at a single step. Matrices come from one local helper and word timings from
 * another, while the tokenizer comes from the shared decoding fixtures.
 */
#include "DecodingFixtures.h"

#include "engine/core/Constants.h"
#include "engine/decoding/SegmentSeeker.h"

#include <gtest/gtest.h>

namespace {

using namespace testsupport;
using auralex::SegmentSeeker;
using auralex::WordTiming;

// Builds a two-dimensional half precision array, one matrix row per inner vector. The first row
// sets the width, so there must be at least one row and no later row may be longer; a shorter one
// keeps zeros at its end.
std::shared_ptr<platform::MLMultiArray> matrix(const std::vector<std::vector<float>>& rows) {
    auto array = vantor::makeMultiArray({static_cast<int64_t>(rows.size()), static_cast<int64_t>(rows[0].size())},
                                        platform::MLMultiArrayDataType::float16, platform::Float16{0});
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < rows[i].size(); ++j) array->setValue({static_cast<int64_t>(i), static_cast<int64_t>(j)}, rows[i][j]);
    return array;
}

// The path comes back as two parallel lists, row and column of each step from the first cell to
// the last. For the all-zero 2 x 2 matrix it runs (0,0), (1,0), (1,1): seen from the end, it goes
// left before it goes up.
TEST(DynamicTimeWarping, PrefersTheStepFromTheLeftOnTies) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> weights;
        std::vector<int64_t> text, time;
    };
    // In the third case the diagonal and upper neighbours of the last cell both total 1 and the
    // left one totals 1 - 1 = 0, yet the path still goes through the left. A tie between the other
    // two is enough to lose to it. In the last case the path passes (0,1) and (1,3), so it picks
    // up both weights of 1.
    const std::vector<Case> cases = {
        {"one cell", {{0.5f}}, {0}, {0}},
        {"all three equal", {{0, 0}, {0, 0}}, {0, 1, 1}, {0, 0, 1}},
        {"diagonal equal to up, both below left", {{1, 0}, {-1, 0}}, {0, 1, 1}, {0, 0, 1}},
        {"a diagonal of peaks still steps left on ties", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 1, 2, 2}, {0, 0, 1, 1, 2}},
        {"collects both peaks", {{0, 1, 0, 0}, {0, 0, 0, 1}}, {0, 0, 1, 1, 1}, {0, 1, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        const auto [text, time] = SegmentSeeker::dynamicTimeWarping(*matrix(c.weights));
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(time, c.time) << c.name;
    }
    EXPECT_THROW(SegmentSeeker::dynamicTimeWarping(*halfLogits(4, 0.0f)), auralex::WhisperError);
}

// The argument order differs from the field order of WordTiming, where tokens come second. Tokens
// and probability sit last here so that most cases can leave them out.
WordTiming word(std::string text, float start, float end, float probability = 0.9f, std::vector<int64_t> tokens = {}) {
    return {std::move(text), std::move(tokens), start, end, probability};
}

TEST(WordTimestamps, PunctuationJoinsItsWord) {
    struct Case {
        const char* name;
        std::vector<WordTiming> words;
        std::vector<std::string> expected;
    };
    // An opening mark joins the word after it and closing marks join the word before it, in their
    // original order. The leading space of " (" survives as the space of the joined word. In the
    // last case "-" has no word after it to join and is missing from the result.
    const std::vector<Case> cases = {
        {"parentheses", {word(" (", 0, 1, 0.5f, {1}), word("hello", 1, 2, 0.8f, {2}), word(")", 2, 3, 0.7f, {3})}, {" (hello)"}},
        {"leading mark without a space", {word("(", 0, 1), word("hello", 1, 2), word(")", 2, 3)}, {"(hello)"}},
        {"closing marks", {word(" Hello", 0, 1), word(",", 1, 2), word(".", 2, 3)}, {" Hello,."}},
        {"opening mark in the middle", {word(" a", 0, 1), word(" (", 1, 2), word("b", 2, 3), word(")", 3, 4)}, {" a", " (b)"}},
        {"plain words", {word(" Hi", 0, 1), word(" there", 1, 2)}, {" Hi", " there"}},
        {"a lone mark is dropped", {word(" Hi", 0, 1), word("-", 1, 2)}, {" Hi"}},
    };
    for (const auto& c : cases) {
        const auto merged = SegmentSeeker::mergePunctuations(c.words, auralex::Constants::leadingPunctuation,
                                                             auralex::Constants::trailingPunctuation);
        std::vector<std::string> texts;
        for (const auto& w : merged) texts.push_back(w.word);
        EXPECT_EQ(texts, c.expected) << c.name;
    }
    const auto parentheses = SegmentSeeker::mergePunctuations(cases[0].words, auralex::Constants::leadingPunctuation,
                                                              auralex::Constants::trailingPunctuation);
    // Tokens are gathered in text order from the marks and the word, although the times and
    // probability come from the word alone.
    EXPECT_EQ(parentheses[0].tokens, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(parentheses[0].start, 1.0f); // the times and probability of "hello"
    EXPECT_EQ(parentheses[0].end, 2.0f);
    EXPECT_EQ(parentheses[0].probability, 0.8f);
}

TEST(WordTimestamps, DurationLimitsAndSentenceEndTruncation) {
    struct Case {
        std::vector<WordTiming> words;
        float median, maximum;
    };
    // The maximum is twice the median, and the median is capped at 0.7. Lengths 0.3, 0.5, 1.2 and
    // 0 give 0.5 and 1.0; lengths 2 and 3 hit the cap and give 0.7 and 1.4; a single word of zero
    // length gives zero for both.
    for (const auto& c : std::vector<Case>{{{word("a", 0, 0.3f), word("b", 1, 1.5f), word("c", 2, 3.2f), word("d", 4, 4)}, 0.5f, 1.0f},
                                           {{word("a", 0, 2), word("b", 2, 5)}, 0.7f, 1.4f},
                                           {{word("a", 1, 1)}, 0.0f, 0.0f}}) {
        const auto [median, maximum] = SegmentSeeker::wordDurationLimits(c.words);
        // A tolerance is needed because differences such as 3.2f - 2 are not exact in float.
        EXPECT_NEAR(median, c.median, 1e-6);
        EXPECT_NEAR(maximum, c.maximum, 1e-6);
    }
    // With a maximum of 1.0, the mark at 6 to 8 is cut to 6 + 1 = 7 and the word at 8 to 11 now
    // starts at 11 - 1 = 10. The opening mark keeps its length of 5.
    const auto truncated = SegmentSeeker::truncateLongWordsAtSentenceBoundaries(
        {word(".", 0, 5), word(" Hi", 5, 5.5f), word(".", 6, 8), word(" So", 8, 11)}, 1.0f);
    EXPECT_EQ(truncated[0].end, 5.0f); // the first word never changes
    EXPECT_EQ(truncated[2].end, 7.0f); // a long sentence mark ends one maximum after its start
    EXPECT_EQ(truncated[3].start, 10.0f); // a long word after a sentence mark starts one maximum before its end
}

// With a single token there is too little to align. The segment keeps its times, and its words
// become an empty list instead of staying unset, so callers can tell that word timing was asked
// for.
TEST(WordTimestamps, FewerThanTwoWordsLeaveTheSegmentsAsTheyAre) {
    auralex::TranscriptionSegment segment;
    segment.start = 1.0f;
    segment.end = 2.0f;
    segment.tokens = {300};
    segment.tokenLogProbs = {{{300, -0.1f}}};
    const auto weights = matrix({std::vector<float>(10, 0.1f)});
    const auto out = SegmentSeeker().addWordTimestamps({segment}, *weights, *scriptTokenizer(), 16000, 480000, "", "", 1.0f, {}, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].start, 1.0f);
    EXPECT_EQ(out[0].end, 2.0f);
    // Fatal on purpose, since the next line dereferences the optional.
    ASSERT_TRUE(out[0].words);
    EXPECT_TRUE(out[0].words->empty());
}

} // namespace
