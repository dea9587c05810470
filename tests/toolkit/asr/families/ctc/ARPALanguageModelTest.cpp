/*
 * Checks the reading of ARPA language model files and the scoring of a word after another. The
 * loading tests write bytes to a temporary file, load it and look into the unigram and bigram
 * maps, covering unit conversion, field splitting, bad lines, line ends and large input. The
 * scoring test fills the maps by hand, so it does not depend on the parser.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/families/ctc/ARPALanguageModel.h"

using namespace sonexa;

namespace {

// ARPA files hold base-10 logarithms; multiplying by ln 10 gives natural ones, so -1.5 becomes
// about -3.4539.
constexpr float kLn10 = 2.3025851f;

ARPALanguageModel loadText(const testsupport::TempDir& dir, const std::string& bytes) {
    const auto path = dir / "model.arpa";
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the load. Binary mode keeps line ends as given, and a second call with the same folder
    // replaces the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return ARPALanguageModel::load(path);
}

} // namespace

TEST(ARPALanguageModelTest, UnigramAndBigramFieldsBecomeNaturalLogEntries) {
    testsupport::TempDir dir;
    // The header announces one bigram but two follow, and both are expected in the model: the
    // counts do not limit what is read. An entry without a back-off field gets 0.
    const auto model = loadText(dir,
                                "\\data\\\nngram 1=2\nngram 2=1\n\n\\1-grams:\n-1.5\thello\t-0.3\n-2\tworld\n\n"
                                "\\2-grams:\n-0.7\tgood\tmorning\t0.1\n-0.4\thello\tworld\n\\end\\\n");
    ASSERT_EQ(model.unigrams.size(), 2u);
    EXPECT_NEAR(model.unigrams.at("hello").logProb, -3.4539, 1e-4);
    EXPECT_NEAR(model.unigrams.at("hello").backoff, -0.6908, 1e-4);
    EXPECT_FLOAT_EQ(model.unigrams.at("world").logProb, -2.0f * kLn10);
    EXPECT_EQ(model.unigrams.at("world").backoff, 0.0f);
    EXPECT_FLOAT_EQ(model.bigrams.at("good").at("morning").logProb, -0.7f * kLn10);
    EXPECT_FLOAT_EQ(model.bigrams.at("good").at("morning").backoff, 0.1f * kLn10);
    EXPECT_EQ(model.bigrams.at("hello").at("world").backoff, 0.0f);
}

TEST(ARPALanguageModelTest, BigramWordsMustStandInSeparateTabFields) {
    testsupport::TempDir dir;
    // The first line has two fields, too few for a bigram, and adds nothing. The second has three,
    // so "good morning" is the first word, "0.1" the second, and no field is left for a back-off.
    const auto model = loadText(dir, "\\2-grams:\n-0.7\tgood morning\n-0.5\tgood morning\t0.1\n");
    ASSERT_EQ(model.bigrams.size(), 1u);
    const auto& entry = model.bigrams.at("good morning").at("0.1");
    EXPECT_FLOAT_EQ(entry.logProb, -0.5f * kLn10);
    EXPECT_EQ(entry.backoff, 0.0f);
}

TEST(ARPALanguageModelTest, MalformedLinesAreLoggedAndSkippedInAnySection) {
    testsupport::TempDir dir;
    // The sink has to exist before the load, since the messages are logged while the file is read.
    testsupport::ScopedLogSink sink;
    const auto model = loadText(dir, "abc\tbefore\n\\1-grams:\nabc\thello\n-1\tok\n\\3-grams:\n-0.2\ta\tb\tc\n");
    EXPECT_TRUE(sink->contains("Skipping malformed ARPA line: abc\tbefore"));
    EXPECT_TRUE(sink->contains("Skipping malformed ARPA line: abc\thello"));
    ASSERT_EQ(model.unigrams.size(), 1u);
    EXPECT_TRUE(model.unigrams.contains("ok"));
    EXPECT_TRUE(model.bigrams.empty()); // the trigram went silently
}

TEST(ARPALanguageModelTest, InvalidUtf8LineIsSkippedAndReadingGoesOn) {
    testsupport::TempDir dir;
    testsupport::ScopedLogSink sink;
    // The bytes ff and fe never occur in UTF-8. The check covers just the fixed start of the
    // message, not how the bad bytes are shown.
    const auto model = loadText(dir, "\\1-grams:\n-1\tfirst\n-1\tbad\xff\xfe\n-2\tafter\n");
    EXPECT_TRUE(sink->contains("Skipping malformed ARPA line: "));
    EXPECT_TRUE(model.unigrams.contains("first"));
    EXPECT_TRUE(model.unigrams.contains("after"));
    EXPECT_EQ(model.unigrams.size(), 2u);
}

TEST(ARPALanguageModelTest, LineEndsEndMarkerAndChunkBoundaries) {
    testsupport::TempDir dir;
    // A carriage return left on the line would end up in the back-off number of the first entry
    // and in the word "two".
    const auto crlf = loadText(dir, "\\1-grams:\r\n-1\tone\t-0.5\r\n-2\ttwo\r\n");
    EXPECT_FLOAT_EQ(crlf.unigrams.at("one").backoff, -0.5f * kLn10);
    EXPECT_TRUE(crlf.unigrams.contains("two"));

    const auto noFinalNewline = loadText(dir, "\\1-grams:\n-1\tone\n-2\tlast");
    EXPECT_TRUE(noFinalNewline.unigrams.contains("last"));

    const auto ended = loadText(dir, "\\1-grams:\n-1\tone\n\\end\\\n-2\tafter\n");
    EXPECT_FALSE(ended.unigrams.contains("after"));

    const auto empty = loadText(dir, "");
    EXPECT_TRUE(empty.unigrams.empty());
    EXPECT_TRUE(empty.bigrams.empty());

    // Lines that straddle the 64 KiB read boundary come out whole.
    std::string big = "\\1-grams:\n";
    // The text comes to 180900 bytes, so it crosses the 65536-byte boundary twice. A line cut in
    // two there would change the number of words or leave a wrong one.
    for (int i = 0; i < 12000; ++i) big += "-1.25\tword" + std::to_string(i) + "\n";
    ASSERT_GT(big.size(), 2u * 65536u);
    const auto large = loadText(dir, big);
    ASSERT_EQ(large.unigrams.size(), 12000u);
    EXPECT_FLOAT_EQ(large.unigrams.at("word11999").logProb, -1.25f * kLn10);
}

// The values set here are natural logarithms already. For "hello" after "hello" no pair is listed,
// so the previous word's back-off and the unigram add up: -0.5 - 2.0 = -2.5. The listed pair
// "hello world" gives -1.0 alone, without back-off.
TEST(ARPALanguageModelTest, ScoreUsesBigramThenBackoffPlusUnigram) {
    ARPALanguageModel model;
    model.unigrams["hello"] = {-2.0f, -0.5f};
    model.unigrams["world"] = {-3.0f, 0.0f};
    model.bigrams["hello"]["world"] = {-1.0f, 0.0f};
    struct Case {
        std::string word;
        std::optional<std::string> previous;
        float expected;
    };
    const Case cases[] = {
        {"world", "hello", -1.0f},                                 // listed pair
        {"hello", "hello", -0.5f - 2.0f},                          // back-off of the previous word
        {"world", std::nullopt, -3.0f},                            // no previous word
        {"unknown", std::nullopt, ARPALanguageModel::oovLogProb},  // -23.026
        {"unknown", "hello", -0.5f - 23.026f},                     // b - 23.026
        {"world", "stranger", -3.0f},                              // unlisted previous word adds nothing
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(model.score(c.word, c.previous), c.expected) << c.word;
}

TEST(ARPALanguageModelTest, MissingFileThrowsCannotOpen) {
    testsupport::TempDir dir;
    // Caught by hand because both the kind and the full message, path included, are compared; a
    // load that returns runs into FAIL.
    try {
        ARPALanguageModel::load(dir / "absent.arpa");
        FAIL() << "expected ARPAError";
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.kind(), ARPAError::Kind::cannotOpen);
        EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + (dir / "absent.arpa").string());
    }
}
