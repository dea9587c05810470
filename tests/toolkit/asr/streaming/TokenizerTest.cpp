// The streaming vocabulary reader and the transcript rule.

#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "toolkit/asr/streaming/StreamingAsrUtils.h"
#include "toolkit/asr/streaming/Tokenizer.h"

using namespace sonexa;

// Keys that are not integers stay in the raw vocabulary, hence 4 entries there, but get no id,
// hence 2 in the decoding map.
TEST(TokenizerTest, DecodesKnownIdsAndSkipsKeysThatAreNotIntegers) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "vocab.json", R"({"0": "▁hello", "1": "▁world", "x": "▁ignored", "1.5": "▁no"})");
    const Tokenizer tokenizer(dir / "vocab.json");
    EXPECT_EQ(tokenizer.decode({0, 1}), "hello world");
    // Id 7 is unknown and is skipped without an error; the space from the word marker in front of
    // "world" is trimmed.
    EXPECT_EQ(tokenizer.decode({1, 7}), "world");
    EXPECT_EQ(tokenizer.decode({}), "");
    EXPECT_EQ(tokenizer.idToToken().size(), 2u);
    EXPECT_EQ(tokenizer.vocab().size(), 4u);
    EXPECT_EQ(StreamingAsrUtils::decodeTokens({0, 1}, tokenizer), "hello world");
}

// One leading sign is accepted. A value one above the largest 64-bit integer, a leading space, a
// double sign and an empty key are dropped, which leaves three of the seven entries.
TEST(TokenizerTest, ReadsSignedKeysWithinSixtyFourBits) {
    const Tokenizer tokenizer(std::map<std::string, std::string>{{"+2", "a"},
                                                                 {"-3", "b"},
                                                                 {"9223372036854775807", "c"},
                                                                 {"9223372036854775808", "overflow"},
                                                                 {" 4", "space"},
                                                                 {"+-5", "two signs"},
                                                                 {"", "empty"}});
    EXPECT_EQ(tokenizer.decode({2, -3, 9223372036854775807}), "abc");
    EXPECT_EQ(tokenizer.idToToken().size(), 3u);
}

TEST(TokenizerTest, TranscriptRuleJoinsPiecesAndTrimsOnlySpacesAndTabs) {
    const Tokenizer tokenizer(std::map<std::string, std::string>{
        {"0", "▁he"}, {"1", "llo"}, {"2", "▁world"}, {"3", "\t"}, {"4", "\n"}, {"5", "▁▁"}});
    EXPECT_EQ(tokenizer.decode({0, 1, 2}), "hello world");
    // Inner spaces are kept: the piece of two markers and the marker of "world" give three spaces,
    // while the tabs at both ends are trimmed.
    EXPECT_EQ(tokenizer.decode({3, 0, 5, 2, 3}), "he   world");
    // A newline is not trimmed and also stops the trimming, so the space behind it survives.
    EXPECT_EQ(tokenizer.decode({4, 0}), "\n he");
}

// A missing file is told apart by its exception type. Valid JSON is refused as well if it is not
// an object or if a token is not a string.
TEST(TokenizerTest, ReportsUnreadableAndMalformedFiles) {
    testsupport::TempDir dir;
    EXPECT_THROW(Tokenizer(dir / "missing.json"), std::filesystem::filesystem_error);
    testsupport::writeFile(dir / "broken.json", "{\"0\": ");
    EXPECT_THROW(Tokenizer(dir / "broken.json"), std::exception);
    testsupport::writeFile(dir / "array.json", R"(["a", "b"])");
    EXPECT_THROW(Tokenizer(dir / "array.json"), std::runtime_error);
    testsupport::writeFile(dir / "number.json", R"({"0": 5})");
    EXPECT_THROW(Tokenizer(dir / "number.json"), std::runtime_error);
}
