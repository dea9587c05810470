/*
 * Fixes which characters count as parts of a word, the basis for word indices, and how a phoneme
 * string is split into code points.
 */
#include <gtest/gtest.h>

#include "toolkit/tts/common/TtsTextPreprocessor.h"
#include "toolkit/tts/common/WordCharacters.h"

using namespace sonexa;

TEST(WordCharactersTest, LettersNumbersApostrophesAndEmojiMakeWords) {
    // Entries such as "e" plus accent, or the heart plus variation selector, are single characters
    // made of several code points and must be judged as a whole.
    for (const char* character : {"a", "Z", "\u00E9", "e\u0301", "\u0436", "\u4E2D", "7", "\u0663", "\u00BD", "'",
                                  "\u02BC", "\u201B", "\u2035", "\u2032", "\U0001F600", "\u2764\uFE0F"})
        EXPECT_TRUE(isWordCharacter(character)) << character;
    // U+2019 does not count, unlike the similar U+02BC and U+201B above. An empty string is
    // answered with false.
    for (const char* character : {"-", ".", " ", ",", "\u2019", "$", "+", "\u00A0", ""})
        EXPECT_FALSE(isWordCharacter(character)) << character;
    EXPECT_TRUE(isEmojiCharacter("\U0001F44D\U0001F3FD"));
    EXPECT_FALSE(isEmojiCharacter("a"));
}

TEST(WordCharactersTest, PhonemeScalarsKeepEveryCodePoint) {
    EXPECT_EQ(TtsTextPreprocessor::phonemeScalars("nu j\u0254\u0279k"),
              (std::vector<std::string>{"n", "u", " ", "j", "\u0254", "\u0279", "k"}));
    // The pair is not composed into one letter: two code points give two entries.
    EXPECT_EQ(TtsTextPreprocessor::phonemeScalars("e\u0301"), (std::vector<std::string>{"e", "\u0301"}));
    EXPECT_EQ(TtsTextPreprocessor::phonemeScalars("a\tb"), (std::vector<std::string>{"a", "\t", "b"}));
    EXPECT_TRUE(TtsTextPreprocessor::phonemeScalars("").empty());
}
