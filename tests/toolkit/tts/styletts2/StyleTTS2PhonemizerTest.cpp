/*
 * Checks how text is split into words, which of two pronunciation models each word goes to, and
 * how the answers are joined again, with no real model involved. RecordingG2P plays both models:
 * calls() builds the callbacks the phonemizer takes, and each callback writes into the recorder,
 * where the test reads the words and loads afterwards. The output shows the route too, since the
 * English callback answers in angle brackets and the multilingual one in square brackets.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/tts/styletts2/StyleTTS2Phonemizer.h"

namespace sonexa {
namespace {

// Records every call; answers each word with its letters upper-cased inside brackets, or with
// preset tokens.
struct RecordingG2P {
    std::vector<std::string> englishWords;
    std::vector<std::pair<std::string, MultilingualG2PLanguage>> multilingualWords;
    int englishLoads = 0;
    int multilingualLoads = 0;
    // Answer for both models when set. Empty means the bracketed word, not "no phonemes".
    std::optional<std::vector<std::string>> fixedTokens;
    bool englishFails = false;

    // The callbacks hold a pointer to this recorder, so it must outlive them and stay where it is.
    StyleTTS2G2P calls() {
        return StyleTTS2G2P{
            [this] { ++englishLoads; },
            [this](const std::string& word) -> std::optional<std::vector<std::string>> {
                // Recorded before the throw, so a failing call is still counted.
                englishWords.push_back(word);
                if (englishFails) throw std::runtime_error("english model failed");
                if (fixedTokens) return fixedTokens;
                return std::vector<std::string>{"<" + word + ">"};
            },
            [this] { ++multilingualLoads; },
            [this](const std::string& word, MultilingualG2PLanguage language) -> std::optional<std::vector<std::string>> {
                multilingualWords.emplace_back(word, language);
                if (fixedTokens) return fixedTokens;
                return std::vector<std::string>{"[" + word + "]"};
            },
        };
    }
};

TEST(StyleTTS2PhonemizerTest, WordsArePhonemizedAndEverythingBetweenIsCopied) {
    struct Case {
        const char* text;
        const char* expected;
        std::vector<std::string> englishWords;
    };
    // The apostrophe in "Don't" is dropped and the word lowered, giving one word "dont". A hyphen
    // separates two words and is copied. An apostrophe standing alone disappears, which leaves the
    // two spaces around it.
    const Case cases[] = {
        {"Don't stop.", "<dont> <stop>.", {"dont", "stop"}},
        {"well-known", "<well>-<known>", {"well", "known"}},
        {"a ' b", "<a>  <b>", {"a", "b"}},
    };
    for (const auto& c : cases) {
        RecordingG2P g2p;
        EXPECT_EQ(StyleTTS2Phonemizer::phonemize(c.text, MultilingualG2PLanguage::americanEnglish, g2p.calls()),
                  c.expected);
        EXPECT_EQ(g2p.englishWords, c.englishWords) << c.text;
        EXPECT_TRUE(g2p.multilingualWords.empty());
    }
}

TEST(StyleTTS2PhonemizerTest, BritishEnglishAndOtherScriptsGoToTheMultilingualModelUnlowered) {
    RecordingG2P g2p;
    EXPECT_EQ(StyleTTS2Phonemizer::phonemize("Hello there", MultilingualG2PLanguage::britishEnglish, g2p.calls()),
              "[Hello] [there]");
    EXPECT_TRUE(g2p.englishWords.empty());
    // The model that is not needed must not even be loaded.
    EXPECT_EQ(g2p.englishLoads, 0);
    ASSERT_EQ(g2p.multilingualWords.size(), 2u);
    EXPECT_EQ(g2p.multilingualWords[0].second, MultilingualG2PLanguage::britishEnglish);

    RecordingG2P chinese;
    StyleTTS2Phonemizer::phonemize("你好世界", MultilingualG2PLanguage::mandarinChinese, chinese.calls());
    // Text written without spaces reaches the model as one word, not character by character.
    ASSERT_EQ(chinese.multilingualWords.size(), 1u);
    EXPECT_EQ(chinese.multilingualWords[0].first, "你好世界");
}

TEST(StyleTTS2PhonemizerTest, EnglishTokensUseAliasesMultilingualTokensDoNot) {
    RecordingG2P english;
    // Tokens are joined with nothing between them. For English "O" is an alias that becomes "oʊ";
    // the French case below gets the same tokens and keeps "O".
    english.fixedTokens = std::vector<std::string>{"h", "ə", "l", "O"};
    EXPECT_EQ(StyleTTS2Phonemizer::phonemize("hello", MultilingualG2PLanguage::americanEnglish, english.calls()),
              "həloʊ");
    RecordingG2P multilingual;
    multilingual.fixedTokens = english.fixedTokens;
    EXPECT_EQ(StyleTTS2Phonemizer::phonemize("hello", MultilingualG2PLanguage::french, multilingual.calls()), "həlO");
}

TEST(StyleTTS2PhonemizerTest, MissingPhonemesPassTheWordThroughAndErrorsEndPhonemization) {
    RecordingG2P none;
    // An empty fixedTokens would still give a bracketed answer, so the English callback is
    // replaced below by one that returns no value. The word then comes out as written, capital
    // included, although English words are lowered for the model.
    none.fixedTokens = std::nullopt;
    StyleTTS2G2P calls = none.calls();
    calls.english = [](const std::string&) { return std::optional<std::vector<std::string>>{}; };
    EXPECT_EQ(StyleTTS2Phonemizer::phonemize("Zyx", MultilingualG2PLanguage::americanEnglish, calls), "Zyx");

    RecordingG2P failing;
    failing.englishFails = true;
    EXPECT_THROW(StyleTTS2Phonemizer::phonemize("one two", MultilingualG2PLanguage::americanEnglish, failing.calls()),
                 std::runtime_error);
    // "one" throws, so "two" is never asked for.
    EXPECT_EQ(failing.englishWords.size(), 1u);
}

TEST(StyleTTS2PhonemizerTest, TextWithoutLettersLoadsNoModel) {
    RecordingG2P g2p;
    EXPECT_EQ(StyleTTS2Phonemizer::phonemize("", MultilingualG2PLanguage::americanEnglish, g2p.calls()), "");
    const std::string punctuation = StyleTTS2Phonemizer::phonemize("?! …", MultilingualG2PLanguage::americanEnglish,
                                                                   g2p.calls());
    // Looks only for brackets: their absence shows that no model answered, while the exact
    // punctuation is left open.
    EXPECT_EQ(punctuation.find_first_of("<>[]"), std::string::npos);
    EXPECT_EQ(g2p.englishLoads + g2p.multilingualLoads, 0);
}

} // namespace
} // namespace sonexa
