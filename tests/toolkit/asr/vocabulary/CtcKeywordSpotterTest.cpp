/*
 * Checks the matching of token sequences against log-probability rows written by hand, with no
 * model involved. A dynamic-programming table scores a token sequence over the frames; window
 * scoring and detection turn it into a score per token with a half-open frame span, and nearby
 * spans are merged. Vocabulary spotting then applies this to each usable term and converts frames
 * to times. The rows are kept tiny so that each expected score can be summed by hand.
 */
#include "toolkit/asr/vocabulary/CtcKeywordSpotter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace sonexa {
namespace {

using LogProbs = CtcKeywordSpotter::LogProbs;
using Ids = std::vector<std::int64_t>;

// Rows of `width` entries at -20 with the given (token, value) peaks per frame.
LogProbs rows(std::size_t width, const std::vector<std::vector<std::pair<std::size_t, float>>>& peaks) {
    LogProbs out;
    for (const auto& frame : peaks) {
        std::vector<float> row(width, -20.0f);
        // A token must be below the width, as nothing checks the index here. Tokens not listed
        // stay at -20, too low to compete with the peaks.
        for (const auto& [token, value] : frame) row[token] = value;
        out.push_back(std::move(row));
    }
    return out;
}

// Built without models, which is enough because these tests pass rows in directly instead of
// audio. The blank id is 4.
const CtcKeywordSpotter spotter(nullptr, 4);

TEST(CtcKeywordSpotterTest, SingleTokenPlateauGivesOneDetectionAtItsLastFrame) {
    const LogProbs logProbs = rows(2, {{{0, -5.0f}}, {{0, -1.0f}}, {{0, -3.0f}}});
    // Cell (t, n) holds the best sum for the first n tokens within the first t frames. No tokens
    // cost 0, and one token in zero frames is unreachable, marked by the lowest finite float.
    const auto a = CtcKeywordSpotter::ctcWordSpot(logProbs, {0});
    EXPECT_EQ(a.score(0, 0), 0.0f);
    EXPECT_EQ(a.score(0, 1), -std::numeric_limits<float>::max());
    EXPECT_EQ(a.score(1, 1), -5.0f);
    EXPECT_EQ(a.score(2, 1), -1.0f);
    // The frame at -3 does not improve on -1, so the score is carried over. That plateau must not
    // count as a second hit: the single detection covers [1, 2), the frame that earned -1.
    EXPECT_EQ(a.score(3, 1), -1.0f);
    const auto found = spotter.findDetections(logProbs, {0}, true, -15.0f);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].score, -1.0f);
    EXPECT_EQ(found[0].startFrame, 1);
    EXPECT_EQ(found[0].endFrame, 2);
}

TEST(CtcKeywordSpotterTest, TokensMatchInOrderAndStartAtTheFirstToken) {
    // Token 1 peaks at frame 2 and token 0 at frame 0: the reversed sequence cannot use both peaks.
    const LogProbs logProbs = rows(3, {{{0, -0.5f}, {1, -9.0f}}, {{0, -8.0f}, {1, -6.0f}}, {{0, -7.0f}, {1, -0.5f}}});
    const auto inOrder = spotter.scoreTokensInWindow(logProbs, {0, 1}, 0, 3);
    EXPECT_FLOAT_EQ(inOrder.score, -0.5f);
    // The detection spans from the first token's frame to just past the last one's.
    EXPECT_EQ(inOrder.startFrame, 0);
    EXPECT_EQ(inOrder.endFrame, 3);
    const auto reversed = spotter.scoreTokensInWindow(logProbs, {1, 0}, 0, 3);
    // Token 1 is best taken at frame 1 (-6) and token 0 at frame 2 (-7), a mean of -6.5. Using
    // token 1's peak at frame 2 would leave no frame for token 0.
    EXPECT_FLOAT_EQ(reversed.score, (-6.0f - 7.0f) / 2.0f);
    EXPECT_EQ(reversed.startFrame, 1);
    EXPECT_EQ(reversed.endFrame, 3);

    const auto detections = spotter.findDetections(logProbs, {0, 1}, true, -15.0f);
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0].startFrame, 0);
    EXPECT_EQ(detections[0].endFrame, 3);
}

TEST(CtcKeywordSpotterTest, WindowsAreClampedAndShortWindowsScoreNothing) {
    const LogProbs logProbs = rows(2, {{{0, -2.0f}}, {{0, -1.0f}}, {{0, -3.0f}}, {{0, -4.0f}}});
    const float negativeInfinity = -std::numeric_limits<float>::infinity();
    struct Case {
        Ids tokens;
        std::int64_t start, end;
        float score;
        std::int64_t resultStart, resultEnd;
    };
    // Two failures are kept apart: negative infinity means the window was never scored because it
    // is empty or has fewer frames than tokens, or there are no tokens; the lowest finite float
    // means it was scored but no path exists. For {0, 0} the best pair is -2 and -1, mean -1.5.
    // For {0, -1, 0} the sum -5 is divided by 2, and of the two equal paths the one starting at
    // frame 0 is reported.
    const std::vector<Case> cases = {
        {{0}, -10, 100, -1.0f, 1, 2},
        {{0}, 2, 4, -3.0f, 2, 3},
        {{0}, 3, 3, negativeInfinity, 3, 3},
        {{0}, 5, 1, negativeInfinity, 5, 5},
        {{0}, -4, -1, negativeInfinity, 0, 0},
        {{}, 0, 4, negativeInfinity, 0, 0},
        {{0, 0, 0}, 1, 3, negativeInfinity, 1, 1},
        {{0, 0}, 0, 4, -1.5f, 0, 2},
        // A wildcard consumes a frame at no cost and does not count as a token.
        {{-1}, 0, 4, 0.0f, 0, 1},
        {{0, -1, 0}, 0, 4, -2.5f, 0, 3},
        // An id beyond the row or a negative non-wildcard id is unreachable.
        {{7}, 0, 4, -std::numeric_limits<float>::max(), 0, 0},
        {{-3}, 0, 4, -std::numeric_limits<float>::max(), 0, 0},
    };
    for (const Case& c : cases) {
        const auto window = spotter.scoreTokensInWindow(logProbs, c.tokens, c.start, c.end);
        EXPECT_EQ(window.score, c.score) << c.tokens.size() << " [" << c.start << ", " << c.end << ")";
        EXPECT_EQ(window.startFrame, c.resultStart) << c.start;
        EXPECT_EQ(window.endFrame, c.resultEnd) << c.start;
    }
    // Five tokens cannot fit in four frames, so there is no detection however low the threshold.
    EXPECT_TRUE(spotter.findDetections(logProbs, {0, 0, 0, 0, 0}, true, -100.0f).empty());
    EXPECT_TRUE(spotter.findDetections({}, {0}, true, -100.0f).empty());
}

TEST(CtcKeywordSpotterTest, TouchingOrOverlappingDetectionsMerge) {
    using W = CtcKeywordSpotter::WindowScore;
    struct Case {
        std::vector<W> in;
        std::vector<W> out;
    };
    // Compares scores exactly, as merging only picks one of the given scores and computes none.
    auto same = [](const std::vector<W>& a, const std::vector<W>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].score != b[i].score || a[i].startFrame != b[i].startFrame || a[i].endFrame != b[i].endFrame)
                return false;
        return true;
    };
    // Spans merge when one starts at or before the end of the previous one. The better score
    // brings its own start, a tie keeps the earlier start, and the end is the larger of the two.
    // So {-2, 10, 11} and {-1, 11, 12} give a start of 11, while a gap of one frame keeps both.
    const std::vector<Case> cases = {
        {{{-2.0f, 10, 11}, {-1.0f, 11, 12}}, {{-1.0f, 11, 12}}},
        {{{-1.0f, 10, 11}, {-2.0f, 11, 12}}, {{-1.0f, 10, 12}}},
        {{{-1.0f, 10, 11}, {-1.0f, 11, 12}}, {{-1.0f, 10, 12}}},
        {{{-1.0f, 10, 11}, {-2.0f, 12, 13}}, {{-1.0f, 10, 11}, {-2.0f, 12, 13}}},
        // Sorted by start first; a span inside a longer one keeps the longer end.
        {{{-3.0f, 20, 22}, {-4.0f, 2, 30}}, {{-3.0f, 20, 30}}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_TRUE(same(CtcKeywordSpotter::mergeOverlappingDetections(c.in), c.out));
}

TEST(CtcKeywordSpotterTest, SpottingSkipsShortAndTokenlessTermsAndLowersLongTermThresholds) {
    // Every token sits at -1.2 on some frame: a term of n tokens scores -1.2 per token.
    std::vector<std::vector<std::pair<std::size_t, float>>> peaks;
    // Tokens 0 to 4 peak on frames 0 to 4, and tokens 0 to 2 again on frames 5 to 7.
    for (std::size_t t = 0; t < 8; ++t) peaks.push_back({{t % 5, -4.5f}});
    const LogProbs logProbs = rows(5, peaks);
    CustomVocabularyContext vocabulary;
    // "ab" is dropped for its short text although it has an id. "empty" shows that an empty last
    // list does not fall back to the list before it, whereas "fallback", with no last list at all,
    // does.
    vocabulary.terms = {
        CustomVocabularyTerm("five", std::nullopt, std::nullopt, std::nullopt, Ids{0, 1, 2, 3, 4}),
        CustomVocabularyTerm("three", std::nullopt, std::nullopt, std::nullopt, Ids{0, 1, 2}),
        CustomVocabularyTerm("ab", std::nullopt, std::nullopt, std::nullopt, Ids{0}),
        CustomVocabularyTerm("empty", std::nullopt, std::nullopt, Ids{0}, Ids{}),
        CustomVocabularyTerm("fallback", std::nullopt, std::nullopt, Ids{1}),
        CustomVocabularyTerm("none"),
    };
    auto spotted = [&](std::optional<float> minScore) {
        std::vector<std::string> texts;
        for (const auto& d : spotter.spotKeywordsInLogProbs(logProbs, 0.08, vocabulary, minScore).detections)
            texts.push_back(d.term.text());
        return texts;
    };
    // -4.5 per token: above -5 (five ids: -3 - 2) but below -3 (three ids).
    EXPECT_EQ(spotted(-3.0f), (std::vector<std::string>{"five"}));
    // The default threshold lets -4.5 through for short terms too. Names follow the vocabulary
    // order, and "three" appears once although its tokens peak in two places.
    EXPECT_EQ(spotted(std::nullopt), (std::vector<std::string>{"five", "three", "fallback"}));

    const auto result = spotter.spotKeywordsInLogProbs(logProbs, 0.08, vocabulary, std::nullopt);
    EXPECT_EQ(result.totalFrames, 8);
    EXPECT_EQ(result.logProbs, logProbs);
    const auto& first = result.detections[0];
    EXPECT_EQ(first.totalFrames, 8);
    EXPECT_EQ(first.startFrame, 0);
    EXPECT_EQ(first.endFrame, 5);
    EXPECT_DOUBLE_EQ(first.startTime, 0.0);
    // Times are frames times the given duration: the span [0, 5) ends at 5 * 0.08 = 0.4 s.
    EXPECT_DOUBLE_EQ(first.endTime, 5 * 0.08);

    const auto empty = spotter.spotKeywordsInLogProbs({}, 0.08, vocabulary, std::nullopt);
    EXPECT_TRUE(empty.detections.empty());
    // With no rows the result reports a duration of 0, not the 0.08 passed in.
    EXPECT_EQ(empty.frameDuration, 0.0);
    EXPECT_EQ(empty.totalFrames, 0);
}

TEST(CtcKeywordSpotterTest, NewSpotterHasDefaultSettings) {
    EXPECT_EQ(spotter.blankId(), 4);
    EXPECT_EQ(spotter.sampleRate(), 16000);
    // At 16000 samples per second a pass is 15 s and the overlap 2 s.
    EXPECT_EQ(spotter.maxModelSamples(), 240000);
    EXPECT_EQ(spotter.chunkOverlapSamples(), 32000);
    EXPECT_FALSE(spotter.debugMode());
    EXPECT_EQ(spotter.temperature(), 1.0f);
    EXPECT_EQ(spotter.blankBias(), 0.0f);
    // Only -1 is a wildcard; id 0 counts as a token, so 3 and 0 make two.
    EXPECT_EQ(CtcKeywordSpotter::nonWildcardTokenCount({-1, 3, -1, 0}), 2);
}

} // namespace
} // namespace sonexa
