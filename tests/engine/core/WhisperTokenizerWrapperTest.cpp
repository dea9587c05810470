/*
 * Checks how WhisperTokenizerWrapper finds the ids of control tokens, forwards calls to its
 * tokenizer and groups ids into words, and which language LanguageRecognizer reads from a text.
 * Most tests build a BPETokenizer from the fixture's JSON, wrap it and compare results with
 * hand-written ids. The split tests feed tables through expectSplits, which compares both halves
 * of the result: the words and the id groups behind them. In the fixture's vocabulary a byte value
 * serves as the id of that byte, which lets cases spell out partial characters.
 */
#include "engine/core/WhisperTokenizerWrapper.h"

#include "engine/core/BPETokenizer.h"
#include "engine/core/LanguageRecognizer.h"

#include "tests/support/HubFiles.h"
#include "TokenizerFixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace auralex {
namespace {

using testsupport::TokenizerFixture;
using Ids = std::vector<int64_t>;
using Words = std::vector<std::string>;

// One input and its expected split. Entry i of groups holds the ids that make up words[i], so both
// lists have the same length, and ids that are dropped appear in neither.
struct SplitCase {
    const char* name;
    Ids ids;
    Words words;
    std::vector<Ids> groups;
};

// Takes the split as a function so that the space and character variants share one check. The case
// name is put on the trace because both comparisons fail on the same lines for each case.
void expectSplits(const std::vector<SplitCase>& cases, const std::function<WordTokens(const Ids&)>& split) {
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const WordTokens result = split(c.ids);
        EXPECT_EQ(result.first, c.words);
        EXPECT_EQ(result.second, c.groups);
    }
}

std::shared_ptr<const Tokenizer> fixtureTokenizer(nlohmann::json added = TokenizerFixture::specialTokens()) {
    return std::make_shared<BPETokenizer>(TokenizerFixture::tokenizerJSON(std::move(added)));
}

// Takes the JSON by value, so the caller's data keeps its post processor. The tests that use it
// pass token lists in which control tokens are moved or absent, and they need no template, since
// they look up ids rather than encode text.
nlohmann::json withoutTemplate(nlohmann::json data) {
    data["post_processor"] = nullptr;
    return data;
}

// A control token listed in the tokenizer file determines its id; one that is absent falls back to
// a fixed default. The first two cases expect identical ids because the defaults equal the
// fixture's layout.
TEST(WhisperTokenizerWrapperTest, ResolvesSpecialTokensWithFallbacks) {
    using nlohmann::json;
    struct Case {
        const char* name;
        json addedTokens;
        SpecialTokens expected;
    };
    // In the last case three tokens are listed and four fields change: "<|endoftext|>" at 100
    // supplies both the first and the fifth field, 7 replaces 50362 and 8 replaces 50364. The
    // remaining fields keep their defaults, even though those ids lie far from the moved ones.
    const Case cases[] = {
        // Whisper's own layout, with the no-speech token under its older name "<|nocaptions|>".
        {"whisper layout", TokenizerFixture::specialTokens(),
         {50257, 50259, 50362, 50363, 50257, 50361, 50258, 50364, 50359, 50358, 220}},
        {"no control tokens", json::array(),
         {50257, 50259, 50362, 50363, 50257, 50361, 50258, 50364, 50359, 50358, 220}},
        {"moved tokens",
         json::array({TokenizerFixture::added(100, "<|endoftext|>"), TokenizerFixture::added(7, "<|nospeech|>"),
                      TokenizerFixture::added(8, "<|0.00|>")}),
         {100, 50259, 7, 50363, 100, 50361, 50258, 8, 50359, 50358, 220}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = withoutTemplate(TokenizerFixture::tokenizerJSON(c.addedTokens));
        const WhisperTokenizerWrapper wrapper(std::make_shared<BPETokenizer>(data));
        EXPECT_EQ(wrapper.specialTokens(), c.expected);
    }
}

// The control tokens of the published vocabularies, all read from their tokenizer files: the
// English-only one (one id lower throughout, no "<|nospeech|>", no timestamp tokens listed) and the
// multilingual one of large-v3 (a hundredth language moves every later id up by one).
TEST(WhisperTokenizerWrapperTest, TakesEveryControlTokenFromThePublishedVocabularies) {
    using nlohmann::json;
    json largeV3 = json::array({TokenizerFixture::added(50257, "<|endoftext|>"),
                                TokenizerFixture::added(50258, "<|startoftranscript|>"),
                                TokenizerFixture::added(50259, "<|en|>"), TokenizerFixture::added(50358, "<|yue|>"),
                                TokenizerFixture::added(50359, "<|translate|>"),
                                TokenizerFixture::added(50360, "<|transcribe|>"),
                                TokenizerFixture::added(50361, "<|startoflm|>"),
                                TokenizerFixture::added(50362, "<|startofprev|>"),
                                TokenizerFixture::added(50363, "<|nospeech|>"),
                                TokenizerFixture::added(50364, "<|notimestamps|>")});
    struct Case {
        const char* name;
        std::shared_ptr<const Tokenizer> tokenizer;
        SpecialTokens expected;
    };
    // Where no timestamp token is listed, the first timestamp id is expected right after
    // "<|notimestamps|>": 50362 gives 50363 and 50364 gives 50365. The fixed default 50364 would
    // be wrong for both, and in large-v3 it would collide with "<|notimestamps|>" itself.
    const Case cases[] = {
        {"tiny.en as published", BPETokenizer::load(testsupport::tinyEnglishHubFiles()),
         {50256, 50258, 50361, 50362, 50256, 50360, 50257, 50363, 50358, 50357, 220}},
        {"large-v3 layout", std::make_shared<BPETokenizer>(withoutTemplate(TokenizerFixture::tokenizerJSON(largeV3))),
         {50257, 50259, 50363, 50364, 50257, 50362, 50258, 50365, 50360, 50359, 220}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WhisperTokenizerWrapper wrapper(c.tokenizer);
        EXPECT_EQ(wrapper.specialTokens(), c.expected);
        // The ids name the tokens they stand for, where the file lists them.
        EXPECT_EQ(wrapper.convertIdToToken(c.expected.transcribeToken), "<|transcribe|>");
        EXPECT_EQ(wrapper.convertIdToToken(c.expected.noTimestampsToken), "<|notimestamps|>");
        EXPECT_EQ(wrapper.convertIdToToken(c.expected.englishToken), "<|en|>");
    }
}

// An id counts as a language token when its text names a known language and it lies above the id
// of "<|endoftext|>".
TEST(WhisperTokenizerWrapperTest, CollectsLanguageTokensAboveTheFirstSpecialId) {
    const WhisperTokenizerWrapper whisper(fixtureTokenizer());
    EXPECT_EQ(whisper.allLanguageTokens(), (std::set<int64_t>{50259, 50260, 50261, 50266}));

    // With "<|endoftext|>" at 100, the tokens at 50 and 99 are too low although their languages
    // are known, and 151 is high enough but "xx" is no known language. That leaves 150.
    const auto added = nlohmann::json::array({
        TokenizerFixture::added(100, "<|endoftext|>"), TokenizerFixture::added(50, "<|en|>"),
        TokenizerFixture::added(99, "<|de|>"), TokenizerFixture::added(150, "<|yue|>"),
        TokenizerFixture::added(151, "<|xx|>"),
    });
    const WhisperTokenizerWrapper moved(std::make_shared<BPETokenizer>(withoutTemplate(TokenizerFixture::tokenizerJSON(added))));
    EXPECT_EQ(moved.allLanguageTokens(), (std::set<int64_t>{150}));
}

TEST(WhisperTokenizerWrapperTest, ForwardsToTheTokenizer) {
    const WhisperTokenizerWrapper whisper(fixtureTokenizer(), std::filesystem::path("/models/tok"));
    // This tokenizer keeps its post processor, so encoding puts two control tokens before the text
    // and one after it. Decoding, in the next check, keeps control tokens as text.
    EXPECT_EQ(whisper.encode(" Hello"), (Ids{50258, 50363, TokenizerFixture::hello, 50257}));
    EXPECT_EQ(whisper.decode({50259, TokenizerFixture::hello}), "<|en|> Hello");
    EXPECT_EQ(whisper.convertTokenToId("<|de|>"), 50261);
    EXPECT_EQ(whisper.convertIdToToken(50266), "<|ja|>");
    EXPECT_EQ(whisper.tokenToId("<|xx|>"), std::nullopt);
    EXPECT_EQ(whisper.tokenizerFolder(), std::filesystem::path("/models/tok"));
}

// A piece opens a new word when it is a control token, begins with a space or is punctuation;
// other pieces join the word before them. Bytes are first gathered until they decode to a whole
// character.
TEST(WhisperTokenizerWrapperTest, SplitsBySpaces) {
    const WhisperTokenizerWrapper whisper(fixtureTokenizer());
    const int64_t en = 50259;
    const int64_t ko = 0xEC; // first byte of a Hangul syllable: an unfinished character
    // In the case with spaces around punctuation, the first space opens a word, "!" stands alone,
    // the second space opens another word and "a" joins it, giving " ", "!" and " a". U+FFFD needs
    // its own case because it is also what unfinished bytes decode to, so its presence alone does
    // not prove a character incomplete.
    expectSplits({
        {"punctuation stands alone", {TokenizerFixture::hello, TokenizerFixture::comma, TokenizerFixture::world},
         {" Hello", ",", " world"}, {{TokenizerFixture::hello}, {TokenizerFixture::comma}, {TokenizerFixture::world}}},
        {"a piece without a space joins the word", {TokenizerFixture::hel, TokenizerFixture::lo},
         {" Hello"}, {{TokenizerFixture::hel, TokenizerFixture::lo}}},
        {"a control token starts a word that the next piece joins", {TokenizerFixture::hello, en, TokenizerFixture::lo},
         {" Hello", "<|en|>lo"}, {{TokenizerFixture::hello}, {en, TokenizerFixture::lo}}},
        {"the first piece starts a word even without a space", {TokenizerFixture::lo, TokenizerFixture::world},
         {"lo", " world"}, {{TokenizerFixture::lo}, {TokenizerFixture::world}}},
        {"spaces around punctuation", {' ', '!', ' ', 'a'}, {" ", "!", " a"}, {{' '}, {'!'}, {' ', 'a'}}},
        {"a multi-byte character is one piece", {TokenizerFixture::hello, 0xC3, 0xB6}, {" Helloö"},
         {{TokenizerFixture::hello, 0xC3, 0xB6}}},
        {"a real replacement character is complete", {TokenizerFixture::replacement, TokenizerFixture::world},
         {"\uFFFD", " world"}, {{TokenizerFixture::replacement}, {TokenizerFixture::world}}},
        {"an unfinished last character is dropped", {TokenizerFixture::hello, ko}, {" Hello"}, {{TokenizerFixture::hello}}},
        {"nothing", {}, {}, {}},
    }, [&](const Ids& ids) { return whisper.splitBySpaces(ids); });
}

// Each group is the shortest run of ids that decodes to whole text, without joining pieces into
// words.
TEST(WhisperTokenizerWrapperTest, SplitsByCharacters) {
    const WhisperTokenizerWrapper whisper(fixtureTokenizer());
    // The same byte E3 is treated in two ways. At the end it is dropped, since its character never
    // completes; before "a" it can no longer be completed, so it becomes a U+FFFD word and the
    // following letters keep their own groups.
    expectSplits({
        // "こ" is E3 81 93: the first two ids alone decode to U+FFFD.
        {"three ids form one character", {0xE3, 0x81, 0x93}, {"こ"}, {{0xE3, 0x81, 0x93}}},
        {"whole pieces stay whole", {TokenizerFixture::hello, 0xE3, 0x81, 0x93, TokenizerFixture::world},
         {" Hello", "こ", " world"}, {{TokenizerFixture::hello}, {0xE3, 0x81, 0x93}, {TokenizerFixture::world}}},
        {"an unfinished last character is dropped", {0xE3, 0x81, 0x93, 0xE3}, {"こ"}, {{0xE3, 0x81, 0x93}}},
        {"two unfinished bytes at the end are dropped", {'a', 0xE3, 0x81}, {"a"}, {{'a'}}},
        {"a broken byte inside the text is a word of its own", {0xE3, 'a', 'b'}, {"\uFFFD", "a", "b"},
         {{0xE3}, {'a'}, {'b'}}},
        {"nothing", {}, {}, {}},
    }, [&](const Ids& ids) { return whisper.splitByCharacters(ids); });
}

// Japanese text is split by characters and English text by spaces. Splitting the Japanese ids by
// spaces would give a visibly different result, since pieces without a space join the word that a
// control token opens.
TEST(WhisperTokenizerWrapperTest, ChoosesTheSplitByLanguage) {
    const WhisperTokenizerWrapper whisper(fixtureTokenizer());
    const Ids japanese = [] {
        Ids ids{50258, 50266};
        for (int64_t id : TokenizerFixture::byteIds("こんにちは")) ids.push_back(id);
        return ids;
    }();
    const WordTokens japaneseSplit = whisper.splitToWordTokens(japanese);
    EXPECT_EQ(japaneseSplit.first, (Words{"<|startoftranscript|>", "<|ja|>", "こ", "ん", "に", "ち", "は"}));
    // Two control tokens and five characters make seven groups. The assertion stops the test here
    // on a mismatch, because the next line indexes the third group.
    ASSERT_EQ(japaneseSplit.second.size(), 7u);
    EXPECT_EQ(japaneseSplit.second[2], (TokenizerFixture::byteIds("こ")));

    // The pieces hel and lo merge into " Hello", whose leading space keeps it apart from "<|en|>".
    // The trailing E3 is an unfinished character, so the last group is that of " world".
    const Ids english{50258, 50259, TokenizerFixture::hel, TokenizerFixture::lo, TokenizerFixture::comma,
                      TokenizerFixture::world, 0xE3};
    const WordTokens englishSplit = whisper.splitToWordTokens(english);
    EXPECT_EQ(englishSplit.first, (Words{"<|startoftranscript|>", "<|en|>", " Hello", ",", " world"}));
    EXPECT_EQ(englishSplit.second.back(), (Ids{TokenizerFixture::world}));

    const WordTokens empty = whisper.splitToWordTokens({});
    EXPECT_TRUE(empty.first.empty());
    EXPECT_TRUE(empty.second.empty());
}

// Kana decide for Japanese even beside Han characters, while Han characters without kana give
// Chinese. Latin text gives no answer, also when two Han characters follow it, and neither do
// digits or an empty string.
TEST(LanguageRecognizerTest, NamesLanguagesThatTheScriptDecides) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"こんにちは世界", "ja"},      {"日本語のテキスト", "ja"}, {"你好，世界", "zh"},
        {"안녕하세요", "ko"},          {"สวัสดีครับ", "th"},       {"ສະບາຍດີ", "lo"},
        {"မင်္ဂလာပါ", "my"},         {"Hello world", std::nullopt}, {"Grüße, 日本", std::nullopt},
        {"12345 !?", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, language] : cases) EXPECT_EQ(LanguageRecognizer::dominantLanguage(text), language) << text;
}

} // namespace
} // namespace auralex
