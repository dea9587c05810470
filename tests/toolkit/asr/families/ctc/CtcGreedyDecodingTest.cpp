/*
 * Pins greedy CTC decoding: each frame gives its best class, runs of one class shrink to a single
 * id, blanks drop out, and the remaining ids become text through a small vocabulary. The same
 * collapse is checked on nested float vectors and on MLMultiArray logits with different element
 * types and strides, while the id-to-text step is also called alone to fix its trimming rules.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLMultiArray.h"
#include "toolkit/asr/families/ctc/CtcGreedyDecoding.h"

using namespace sonexa;

namespace {

constexpr int64_t kBlank = 0;
// The bytes E2 96 81 are U+2581, the word-start marker that turns into a space: ids 1, 2, 3 join
// to a marker, "hello", a marker and "world", and trimming the front leaves "hello world". Ids 0
// and 4 have no entry.
const CtcVocabulary kVocabulary = {
    {1, "\xE2\x96\x81hel"}, {2, "lo"}, {3, "\xE2\x96\x81world"}, {5, "a"}, {6, "\xE2\x96\x81"}, {7, "x\n"}};

// One near-one-hot frame of `classes` values peaking at `best`.
std::vector<float> frame(int64_t best, int classes = 8) {
    // `best` must lie below `classes`, because the write to the peak is not range-checked.
    std::vector<float> values(static_cast<size_t>(classes), -10.0f);
    values[static_cast<size_t>(best)] = -0.01f;
    return values;
}

std::vector<std::vector<float>> frames(std::initializer_list<int64_t> best) {
    std::vector<std::vector<float>> out;
    for (const int64_t b : best) out.push_back(frame(b));
    return out;
}

} // namespace

TEST(CtcGreedyDecodingTest, CollapsesRepeatsAndKeepsRepeatsSplitByBlank) {
    struct Case {
        std::vector<std::vector<float>> logProbs;
        std::string expected;
    };
    // A blank ends a run. In {5, 5, blank, 5} the first two frames merge, the blank separates, and
    // the last 5 counts again, giving "aa".
    const std::vector<Case> cases = {
        {{}, ""},
        {frames({kBlank, kBlank}), ""},
        {frames({5, 5, kBlank, 5}), "aa"},
        {frames({5, 5, 5}), "a"},
        {frames({1, 2, 2, kBlank, 3}), "hello world"},
        {frames({1, 4, 2}), "hello"},                     // id 4 has no piece: neighbours join
        {{frame(5), {}, frame(5)}, "a"},                  // an empty frame leaves the previous class
        {{{-1.0f, -0.5f, -2.0f, -3.0f, -4.0f, -0.5f}}, "hel"}, // tie of 1 and 5: the lower index wins
        {frames({5, 7}), "ax\n"},                         // a trailing line break stays
        {frames({6, 5, 6}), "a"},                         // marker spaces trimmed at both ends
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(ctcGreedyDecode(cases[i].logProbs, kVocabulary, kBlank), cases[i].expected) << "case " << i;
    }
}

TEST(CtcGreedyDecodingTest, TokenIdsToTextTrimsSpacesButNotLineBreaks) {
    EXPECT_EQ(ctcTokenIdsToText({1, 2, 3}, kVocabulary), "hello world");
    EXPECT_EQ(ctcTokenIdsToText({}, kVocabulary), "");
    // Id 99 has no piece and is skipped without an error.
    EXPECT_EQ(ctcTokenIdsToText({99, 5}, kVocabulary), "a");
    const CtcVocabulary wide = {{1, "\xE3\x80\x80\tword\xC2\xA0"}}; // ideographic space, tab, no-break space
    EXPECT_EQ(ctcTokenIdsToText({1}, wide), "word");
    const CtcVocabulary lineBreaks = {{1, "\nword\n"}};
    EXPECT_EQ(ctcTokenIdsToText({1}, lineBreaks), "\nword\n");
}

TEST(CtcGreedyDecodingTest, LogitsAreReadThroughElementTypeAndStrides) {
    const int64_t frameCount = 4, classes = 8;
    // Same frames as the "aa" case above, so each storage layout must reproduce that result.
    const int64_t best[] = {5, 5, kBlank, 5};
    const auto fill = [&](platform::MLMultiArray& array) {
        for (int64_t t = 0; t < frameCount; ++t)
            for (int64_t v = 0; v < classes; ++v) array.setValue({0, t, v}, v == best[t] ? -0.01 : -10.0);
    };
    platform::MLMultiArray dense({1, frameCount, classes}, platform::MLMultiArrayDataType::float32);
    fill(dense);
    EXPECT_EQ(ctcGreedyDecodeLogits(dense, kVocabulary, kBlank), "aa");

    // float16: a raw float32 read would see other values and run past the buffer.
    platform::MLMultiArray half({1, frameCount, classes}, platform::MLMultiArrayDataType::float16);
    fill(half);
    EXPECT_EQ(ctcGreedyDecodeLogits(half, kVocabulary, kBlank), "aa");

    // Rows padded to 16 elements.
    platform::MLMultiArray padded({1, frameCount, classes}, platform::MLMultiArrayDataType::float32,
                                  {frameCount * 16, 16, 1});
    // The strides are {64, 16, 1}, so frame 1 starts at element 16. Code that assumed packed rows
    // would look for it at element 8, inside the padding.
    fill(padded);
    EXPECT_EQ(ctcGreedyDecodeLogits(padded, kVocabulary, kBlank), "aa");
}

TEST(CtcGreedyDecodingTest, LogitsEdgeShapesAndValues) {
    platform::MLMultiArray rankTwo({4, 8}, platform::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcGreedyDecodeLogits(rankTwo, kVocabulary, 7), "");

    platform::MLMultiArray noFrames({1, 0, 8}, platform::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcGreedyDecodeLogits(noFrames, kVocabulary, kBlank), "");

    // All minus infinity or NaN gives class 0; ties pick the lower index.
    const float inf = std::numeric_limits<float>::infinity();
    platform::MLMultiArray odd({1, 3, 4}, platform::MLMultiArrayDataType::float32);
    for (int64_t v = 0; v < 4; ++v) {
        odd.setValue({0, 0, v}, -inf);
        odd.setValue({0, 1, v}, std::nan(""));
        odd.setValue({0, 2, v}, v == 1 || v == 3 ? 2.0 : 0.0);
    }
    const CtcVocabulary pieces = {{0, "z"}, {1, "b"}, {3, "d"}};
    // The best classes are 0, 0 and 1, which collapse to 0, 1 and read "zb". Blank is 9, outside
    // the four classes, so class 0 shows up as text instead of vanishing.
    EXPECT_EQ(ctcGreedyDecodeLogits(odd, pieces, 9), "zb");
}
