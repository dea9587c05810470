#include <gtest/gtest.h>

#include "toolkit/tts/common/TtsTextPreprocessor.h"

using namespace sonexa;
using Tokens = std::vector<std::string>;
using Vocabulary = std::unordered_set<std::string>;

namespace {
Tokens tokenize(const Tokens& tokens, const Vocabulary& vocabulary) {
    return TtsTextPreprocessor::tokenizePhonemes(tokens, vocabulary);
}
} // namespace

TEST(PhonemeTokenizationTest, KnownSymbolsPairsAndAliases) {
    EXPECT_TRUE(tokenize({}, {"a"}).empty());
    EXPECT_TRUE(tokenize({"a"}, {}).empty());
    EXPECT_EQ(tokenize({"t", "\u0283", "\u026A", "p"}, {"\u02A7", "\u026A", "p"}), (Tokens{"\u02A7", "\u026A", "p"}));
    // A known single token wins over the pair it starts.
    EXPECT_EQ(tokenize({"t", "\u0283"}, {"t", "\u0283", "\u02A7"}), (Tokens{"t", "\u0283"}));
    EXPECT_EQ(tokenize({"a", "b"}, {"ab"}), Tokens{"ab"});
    const Vocabulary plain{"r", "t", "l", "\u0251", "\u02A7", "e", "a", "o"};
    const std::pair<const char*, const char*> aliases[] = {
        {"\u0279", "r"}, {"\u027E", "t"}, {"\u026B", "l"}, {"\u0252", "\u0251"}, {"t\u0361\u0283", "\u02A7"},
        {"t\u0283", "\u02A7"}, {"e\u026A", "e"}, {"a\u026A", "a"}, {"o\u028A", "o"}};
    for (const auto& [token, symbol] : aliases) EXPECT_EQ(tokenize({token}, plain), Tokens{symbol}) << token;
}

TEST(PhonemeTokenizationTest, UnknownTokensAreDroppedAndNeighboursKept) {
    EXPECT_EQ(tokenize({"x", "a", "?", "b"}, {"a", "b"}), (Tokens{"a", "b"}));
    // Scalar tokens of a tie bar are never joined across three tokens.
    EXPECT_EQ(tokenize({"t", "\u0361", "\u0283"}, {"\u02A7"}), Tokens{});
    // The pair "e", "ɪ" forms the key "eɪ", whose alias the vocabulary knows.
    EXPECT_EQ(tokenize({"e", "\u026A", "z"}, {"e"}), (Tokens{"e"}));
    // The last token is emitted, aliased or dropped on its own.
    EXPECT_EQ(tokenize({"a", "\u0279"}, {"a", "r"}), (Tokens{"a", "r"}));
}

TEST(PhonemeTokenizationTest, CanonicallyEquivalentSpellingsMatch) {
    // "é" composed in the vocabulary, decomposed in the token: the vocabulary's spelling comes back.
    EXPECT_EQ(tokenize({"e\u0301"}, {"\u00E9"}), Tokens{"\u00E9"});
    EXPECT_EQ(TtsTextPreprocessor::ipaAliasTable().size(), 32u);
}
