/*
 * Checks the table of supported languages and the prompt ids that force each one. Lookups are
 * tested in both directions, by exact code and by loose text, and the whole table is walked to
 * show that codes and names are unique. The instruction ids are then checked for their shared
 * frame around the one or two ids that name the language.
 */
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/asr/families/decoder_only/Qwen3AsrConfig.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrManager.h"

using namespace sonexa;
using Language = Qwen3AsrConfig::Language;

TEST(Qwen3AsrConfigTest, LanguageFromTextTriesCodesThenEnglishNames) {
    struct Case {
        const char* text;
        std::optional<Language> expected;
    };
    // Case is ignored, but the text is neither trimmed nor matched by prefix: "ENGLISH" is found,
    // while "English " and "eng" are not.
    for (const Case& c : {Case{"EN", Language::english}, Case{"en", Language::english}, Case{"English", Language::english},
                          Case{"ENGLISH", Language::english}, Case{"yue", Language::cantonese},
                          Case{"cantonese", Language::cantonese}, Case{"fil", Language::filipino},
                          Case{"Filipino", Language::filipino}, Case{"de", Language::german}, Case{"GERMAN", Language::german},
                          Case{"mk", Language::macedonian}, Case{"English ", std::nullopt}, Case{"eng", std::nullopt},
                          Case{"", std::nullopt}, Case{"xx", std::nullopt}, Case{" en", std::nullopt}})
        EXPECT_EQ(Qwen3AsrConfig::fromString(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Qwen3AsrConfigTest, RawValuesAreExactCodes) {
    EXPECT_EQ(Qwen3AsrConfig::fromRawValue("en"), Language::english);
    EXPECT_EQ(Qwen3AsrConfig::fromRawValue("EN"), std::nullopt);
    EXPECT_EQ(Qwen3AsrConfig::fromRawValue("English"), std::nullopt);
    const auto& all = Qwen3AsrConfig::allCases();
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all.front(), Language::chinese);
    EXPECT_EQ(all.back(), Language::romanian);
    EXPECT_EQ(Qwen3AsrConfig::rawValue(Language::cantonese), "yue");
    EXPECT_EQ(Qwen3AsrConfig::displayName(Language::persian), "Persian");
    // A set drops duplicates, so reaching 30 entries in each shows that no two languages share a
    // code or a display name.
    std::set<std::string_view> codes, names;
    for (Language language : all) {
        // Code and display name must each lead back to the same language; a name that collided
        // with another language's code would fail here.
        EXPECT_EQ(Qwen3AsrConfig::fromRawValue(Qwen3AsrConfig::rawValue(language)), language);
        EXPECT_EQ(Qwen3AsrConfig::fromString(Qwen3AsrConfig::displayName(language)), language);
        codes.insert(Qwen3AsrConfig::rawValue(language));
        names.insert(Qwen3AsrConfig::displayName(language));
    }
    EXPECT_EQ(codes.size(), 30u);
    EXPECT_EQ(names.size(), 30u);
}

TEST(Qwen3AsrConfigTest, EveryInstructionIsFramedByTheCommonIds) {
    const std::vector<int32_t> prefix = {3246, 56541, 279, 7461, 311};
    for (Language language : Qwen3AsrConfig::allCases()) {
        const auto& ids = Qwen3AsrManager::languagePromptTokens(language);
        // Five leading ids, the language's own ids and two closing ids make 5 + 1 + 2 = 8.
        // Cantonese and Macedonian need two ids of their own, hence 9.
        const bool twoOwnIds = language == Language::cantonese || language == Language::macedonian;
        // This has to be an ASSERT: the checks below read the first five and the last two ids
        // without testing the length.
        ASSERT_EQ(ids.size(), twoOwnIds ? 9u : 8u) << Qwen3AsrConfig::displayName(language);
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), ids.begin())) << Qwen3AsrConfig::displayName(language);
        EXPECT_EQ(ids[ids.size() - 2], 1467);
        EXPECT_EQ(ids.back(), 13);
    }
    EXPECT_EQ(Qwen3AsrManager::languagePromptTokens(Language::english),
              (std::vector<int32_t>{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
    // The language's own ids start at index 5, right after the shared prefix.
    EXPECT_EQ(Qwen3AsrManager::languagePromptTokens(Language::macedonian)[5], 17067);
    EXPECT_EQ(Qwen3AsrManager::languagePromptTokens(Language::macedonian)[6], 103881);
    EXPECT_EQ(Qwen3AsrManager::languagePromptTokens(Language::cantonese)[6], 26730);
}
