/*
 * Checks the language table, the script tests on text, and the choice of a token in a wanted
 * script. The script tests ask whether text contains a character foreign to the script, so digits,
 * punctuation and empty text pass for both. selectTopKTokenForScript passes over candidates in the
 * wrong script and returns the chosen id with its probability, or nothing when no candidate fits.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "toolkit/shared/text/Language.h"

using namespace sonexa;

TEST(LanguageTest, CodesAndScripts) {
    EXPECT_EQ(allLanguages().size(), 18u);
    // The lookup is exact: codes are lower case, and an empty code has no default language.
    EXPECT_FALSE(languageFromRawValue("EN"));
    EXPECT_FALSE(languageFromRawValue(""));
    EXPECT_EQ(languageFromRawValue("sr"), Language::serbian);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(script(Language::bosnian), Script::latin);
    int cyrillic = 0;
    for (Language l : allLanguages()) {
        EXPECT_EQ(languageFromRawValue(rawValue(l)), l);
        cyrillic += script(l) == Script::cyrillic;
    }
    EXPECT_EQ(cyrillic, 5);
}

TEST(LanguageTest, ScriptTests) {
    struct Case {
        const char* text;
        bool nonLatin, nonCyrillic;
    };
    // Both flags false means neutral text; both true means a third script, as with α. Accented
    // letters such as é, ß and ș count as Latin.
    const Case cases[] = {
        {"the", false, true},
        {"привет", true, false},
        {"hello", false, true},
        {"12,", false, false},
        {"", false, false},
        {"é", false, true},
        {"ß", false, true},
        {"ș", false, true},
        {"α", true, true},
        {"dobro", false, true},
        {"\u2581", true, true}, // the marker itself is neither script; callers strip it first
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hasNonLatinCharacters(c.text), c.nonLatin) << c.text;
        EXPECT_EQ(hasNonCyrillicCharacters(c.text), c.nonCyrillic) << c.text;
    }
}

TEST(LanguageTest, SelectTopKTokenForScript) {
    const std::unordered_map<std::int64_t, std::string> vocabulary{
        {5, "▁привет"}, {9, "▁the"}, {3, "▁hello"}, {4, "▁12,"}, {6, "▁"}, {7, "▁мир"}};

    // Id 5 scores highest but is Cyrillic, so it is passed over; 9 and 3 tie at 1.0 and the
    // earlier one wins.
    auto pick = selectTopKTokenForScript({5, 9, 3}, {2.0f, 1.0f, 1.0f}, vocabulary, false);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->first, 9);
    // The softmax runs over all three candidates, the rejected one included: e / (e² + 2e) is
    // about 0.212. Over the two Latin ones alone it would be 0.5.
    EXPECT_NEAR(pick->second, std::exp(-1.0) / (1 + 2 * std::exp(-1.0)), 1e-6);

    struct Case {
        std::vector<std::int64_t> ids;
        std::vector<float> scores;
        bool cyrillic;
        std::optional<std::int64_t> winner;
    };
    const Case cases[] = {
        {{9, 7, 5}, {3, 2, 1}, true, 7},        // the Latin word is skipped
        {{9, 4}, {3, 1}, true, 4},              // digits and comma fit Cyrillic
        {{6, 9}, {0.5f, 0.1f}, true, 6},        // the marker alone is acceptable
        {{100, 101}, {1, 2}, false, std::nullopt}, // not in the vocabulary
        {{}, {}, false, std::nullopt},
        {{9, 3}, {1}, false, 9},                // only min(ids, scores) candidates count
        {{5, 7}, {1, 1}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto result = selectTopKTokenForScript(c.ids, c.scores, vocabulary, c.cyrillic);
        EXPECT_EQ(result ? std::optional<std::int64_t>(result->first) : std::nullopt, c.winner);
    }
    EXPECT_FALSE(selectTopKTokenForScript({9}, {1}, {}, false));
    // An infinite score makes the softmax infinity over infinity, which is NaN; the token is still
    // chosen, but its probability has to be reported as 0.
    const auto infinite = selectTopKTokenForScript({9, 3}, {INFINITY, 1}, vocabulary, false);
    ASSERT_TRUE(infinite);
    EXPECT_EQ(infinite->second, 0.0f);
}
