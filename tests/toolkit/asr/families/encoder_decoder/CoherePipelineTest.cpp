/*
 * Tests the static helpers of the pipeline on small hand-made inputs, with no model loaded:
 * scaling a frame count to encoder steps, adjusting token scores, turning ids into text, building
 * attention masks and reading the vocabulary file. The score helpers change the vector they are
 * given, so their tests check the untouched entries as well as the changed ones. Vocabulary files
 * are written to a temporary folder and overwritten between checks.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "toolkit/asr/families/encoder_decoder/CohereAsrError.h"
#include "toolkit/asr/families/encoder_decoder/CoherePipeline.h"

using namespace sonexa;
using platform::MLMultiArrayDataType;

namespace {

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line reads it. Opening truncates, which lets a test reuse one file name.
void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

} // namespace

TEST(CoherePipelineTest, EncoderValidLengthScalesAndClamps) {
    // 100 * 438 / 3500 is 12.51, which becomes 13.
    EXPECT_EQ(CoherePipeline::encoderValidLength(100, 438, 3500, 438), 13);
    EXPECT_EQ(CoherePipeline::encoderValidLength(3500, 438, 3500, 438), 438);
    EXPECT_EQ(CoherePipeline::encoderValidLength(1, 438, 3500, 438), 1);
    // The result never drops below 1, even for zero frames, so a mask built from it leaves at
    // least one position open.
    EXPECT_EQ(CoherePipeline::encoderValidLength(0, 438, 3500, 438), 1);
    // Scaling gives 438, but the second argument says there are just 400 steps, and that is the
    // upper limit.
    EXPECT_EQ(CoherePipeline::encoderValidLength(3500, 400, 3500, 438), 400);
}

// A positive score is divided by the penalty and a negative one multiplied, so both move down: 4
// becomes 2 and -4 becomes -8. Applied once per occurrence, token 0 would end at 0.5.
TEST(CoherePipelineTest, RepetitionPenaltyTouchesEachHistoryTokenOnce) {
    std::vector<float> scores{4, -4, 1, 7};
    // A penalty of 1 changes nothing, and neither does an empty history.
    CoherePipeline::applyRepetitionPenalty(scores, {0, 1, 0, 0, 9, -1}, 1.0f);
    EXPECT_EQ(scores, (std::vector<float>{4, -4, 1, 7}));
    CoherePipeline::applyRepetitionPenalty(scores, {}, 2.0f);
    EXPECT_EQ(scores, (std::vector<float>{4, -4, 1, 7}));
    // Token 0 three times, 1 once, out-of-range ids ignored.
    CoherePipeline::applyRepetitionPenalty(scores, {0, 1, 0, 0, 9, -1}, 2.0f);
    EXPECT_EQ(scores, (std::vector<float>{2, -8, 1, 7}));
}

// A token is banned if it would complete an n-gram that the history already holds. With n = 3 and
// history 5 6 7 5 6, the last two tokens 5 6 were followed by 7 before, so 7 is banned. With n = 1
// that prefix is empty and each token seen so far is banned; n = 0 switches the rule off.
TEST(CoherePipelineTest, RepeatedNgramsAreBanned) {
    struct Case {
        std::vector<int> history;
        int n;
        std::vector<int> banned;
    };
    const std::vector<Case> cases{
        {{5, 6, 7, 5, 6}, 3, {7}},
        {{5, 6, 7, 5}, 3, {}},
        {{5, 6, 7, 5}, 1, {5, 6, 7}},
        {{5, 6, 7, 5, 6}, 0, {}},
        {{5}, 3, {}},
        {{5, 6, 5, 7, 5}, 2, {6, 7}},
    };
    for (const auto& c : cases) {
        std::vector<float> scores(10, 1.0f);
        CoherePipeline::blockRepeatedNgrams(scores, c.history, c.n);
        // Goes through all ten ids, so a ban on a token that should have stayed free fails as
        // well.
        for (int t = 0; t < 10; ++t) {
            const bool banned = std::find(c.banned.begin(), c.banned.end(), t) != c.banned.end();
            EXPECT_EQ(scores[std::size_t(t)], banned ? -1e9f : 1.0f) << "n=" << c.n << " token " << t;
        }
    }
}

// Control tokens, ids absent from the vocabulary and empty pieces add nothing, "▁" turns into a
// space, and the leading space is removed. Byte tokens must be collected before decoding, since
// one character can span several of them.
TEST(CoherePipelineTest, DetokenizeJoinsBytesAndPieces) {
    const CoherePipeline::Vocabulary vocabulary{{1, "<|nospeech|>"}, {7, "▁Hello"}, {8, "▁world"}, {9, "<0xE4>"},
                                                {10, "<0xBD>"}, {11, "<0xA0>"}, {12, "▁x"}, {13, "<|en|>"},
                                                {14, ""}, {15, "<0xZZ>"}};
    EXPECT_EQ(CoherePipeline::detokenize({}, vocabulary), "");
    EXPECT_EQ(CoherePipeline::detokenize({1, 7, 13, 8, 99, 14}, vocabulary), "Hello world");
    EXPECT_EQ(CoherePipeline::detokenize({9, 10, 11}, vocabulary), "\xE4\xBD\xA0"); // U+4F60
    // A lone lead byte followed by an ordinary piece cannot be completed, so it becomes the
    // replacement character U+FFFD and the piece still follows.
    EXPECT_EQ(CoherePipeline::detokenize({9, 12}, vocabulary), "\xEF\xBF\xBD x");
    // Something that looks like a byte token but has no hex digits is kept as plain text.
    EXPECT_EQ(CoherePipeline::detokenize({15}, vocabulary), "<0xZZ>");
    EXPECT_EQ(CoherePipeline::detokenize({7}, {}), "");
    EXPECT_EQ(CoherePipeline::decodeByteToken("<0x41>"), 0x41);
    EXPECT_FALSE(CoherePipeline::decodeByteToken("<0x4>"));
    EXPECT_FALSE(CoherePipeline::decodeByteToken("[0x41]"));
}

// The masks are added for both element types. 0 leaves a position open and -10000 closes it; that
// value is exact in float16, whereas -1e9, used for banned scores, lies outside the float16 range.
TEST(CoherePipelineTest, MasksFollowTheCacheType) {
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32}) {
        const auto cross = CoherePipeline::makeCrossAttentionMask(438, 13, type);
        EXPECT_EQ(cross->dataType(), type);
        EXPECT_EQ(cross->shape(), (std::vector<int64_t>{1, 1, 1, 438}));
        // A valid length of 13 opens indices 0 to 12, so 13 is the first closed one.
        EXPECT_EQ(cross->value({0, 0, 0, 12}), 0.0);
        EXPECT_EQ(cross->value({0, 0, 0, 13}), -10000.0);
        EXPECT_EQ(cross->value({0, 0, 0, 437}), -10000.0);
        const auto full = CoherePipeline::makeCrossAttentionMask(438, 438, type);
        EXPECT_EQ(full->value({0, 0, 0, 437}), 0.0);

        // At step 5 positions 0 to 5 are open. The fixed form is 108 wide and closes the rest,
        // while the growing form is just 6 wide and has nothing to close.
        const auto fixed = CoherePipeline::makeSelfAttentionMask(5, true, type);
        EXPECT_EQ(fixed->shape(), (std::vector<int64_t>{1, 1, 1, 108}));
        EXPECT_EQ(fixed->value({0, 0, 0, 5}), 0.0);
        EXPECT_EQ(fixed->value({0, 0, 0, 6}), -10000.0);
        const auto growing = CoherePipeline::makeSelfAttentionMask(5, false, type);
        EXPECT_EQ(growing->shape(), (std::vector<int64_t>{1, 1, 1, 6}));
        EXPECT_EQ(growing->value({0, 0, 0, 5}), 0.0);
    }
    platform::MLMultiArray ints({2, 3}, MLMultiArrayDataType::int32);
    ints.setValue(4, 9);
    CoherePipeline::zeroFill(ints);
    EXPECT_EQ(ints.value(4), 0.0);
    platform::MLMultiArray half({3}, MLMultiArrayDataType::float16);
    half.setValue(1, 2.5);
    EXPECT_EQ(CoherePipeline::toFloatArray(half), (std::vector<float>{0, 2.5f, 0}));
}

TEST(CoherePipelineTest, VocabularyIsAnObjectOfDecimalIds) {
    testsupport::TempDir dir;
    // Keys may carry a sign, so "-3" and "+4" are read as numbers. A key that is not a number is
    // skipped without an error.
    write(dir / "vocab.json", R"({"12": "▁a", "x": "skip", "-3": "b", "+4": "c"})");
    const auto vocabulary = CoherePipeline::loadVocabulary(dir.path());
    EXPECT_EQ(vocabulary, (CoherePipeline::Vocabulary{{-3, "b"}, {4, "c"}, {12, "▁a"}}));

    // Valid JSON of the wrong shape is reported as a missing model, with a message that names the
    // format.
    write(dir / "vocab.json", R"(["a", "b"])");
    try {
        CoherePipeline::loadVocabulary(dir.path());
        FAIL() << "an array was accepted";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::modelNotFound);
        EXPECT_STREQ(error.what(), "Model not found: Invalid vocab.json format");
    }
    write(dir / "vocab.json", "{not json");
    EXPECT_THROW(CoherePipeline::loadVocabulary(dir.path()), std::exception);
    // With the file gone, the error is the system's own and not one about the format.
    std::filesystem::remove(dir / "vocab.json");
    EXPECT_THROW(CoherePipeline::loadVocabulary(dir.path()), std::system_error);
}
