/*
 * Checks two ways of aligning token lists. The first finds one contiguous run shared by the end of
 * a left list and the start of a right one, within given search limits; the second finds a longest
 * common subsequence, which may have gaps, under a caller's predicate. Both are called as static
 * functions on literal lists, so no models or shared state are involved.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "toolkit/asr/streaming/SequenceMatch.h"

using namespace sonexa;

TEST(SequenceMatchTest, FindsTheLongestRepeatedRunNearTheBoundary) {
    struct Case {
        std::vector<std::int64_t> left, right;
        std::int64_t searchLength, startLimit;
        std::optional<SequenceMatch> expected;
    };
    // An expected match reads left start, right start, length: {1, 2, 3, 4} and {9, 2, 3, 10}
    // share the run 2, 3 from index 1 in both, hence {1, 1, 2}. Limits larger than the lists are
    // allowed.
    const Case cases[] = {
        {{1, 2, 3, 4}, {9, 2, 3, 10}, 15, 20, SequenceMatch{1, 1, 2}},
        {{5, 6, 7}, {6, 7, 8}, 15, 20, SequenceMatch{1, 0, 2}},
        {{1, 2, 3, 4, 5}, {3, 4, 5, 6}, 15, 20, SequenceMatch{2, 0, 3}},
        // Single-token repeats never count.
        {{1, 2, 3}, {3, 9, 9}, 15, 20, std::nullopt},
        {{1}, {1, 2}, 15, 20, std::nullopt},
        // The run must start within the right list's first `startLimit` positions...
        {{1, 2, 3, 4}, {9, 9, 2, 3}, 15, 2, std::nullopt},
        {{1, 2, 3, 4}, {9, 9, 2, 3}, 15, 3, SequenceMatch{1, 2, 2}},
        // ...and within the left list's last `searchLength` tokens.
        {{7, 8, 1, 2, 3}, {7, 8, 4}, 3, 20, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SequenceMatch::findSequenceOverlap(c.left, c.right, c.searchLength, c.startLimit), c.expected);
}

TEST(SequenceMatchTest, LongestCommonSubsequenceUnderAPredicate) {
    auto equal = [](std::int64_t a, std::int64_t b) { return a == b; };
    using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Matched pairs hold indices, not values, and the mismatch at index 2 does not end the
    // sequence.
    EXPECT_EQ(SequenceMatch::longestCommonSubsequence(std::vector<std::int64_t>{1, 2, 3, 4},
                                                      std::vector<std::int64_t>{9, 2, 9, 4}, equal),
              (Pairs{{1, 1}, {3, 3}}));
    EXPECT_EQ(SequenceMatch::longestCommonSubsequence(std::vector<std::int64_t>{},
                                                      std::vector<std::int64_t>{1}, equal),
              Pairs{});
    // Ties step left, so the later right element pairs up.
    EXPECT_EQ(SequenceMatch::longestCommonSubsequence(std::vector<std::int64_t>{5},
                                                      std::vector<std::int64_t>{5, 5}, equal),
              (Pairs{{0, 1}}));
    // A tolerance serves as equality here: 2.0 pairs with 2.2 and 3.0 with 2.9, while 1.0 is too
    // far from both and stays unpaired.
    auto near = [](double a, double b) { return std::abs(a - b) < 0.5; };
    EXPECT_EQ(SequenceMatch::longestCommonSubsequence(std::vector<double>{1.0, 2.0, 3.0},
                                                      std::vector<double>{2.2, 2.9}, near),
              (Pairs{{1, 0}, {2, 1}}));
}
