/*
 * Checks the engine's constant tables: language names and codes, special token delimiters and
 * punctuation sets. Besides the contents, it requires the tables to agree with each other and the
 * code set to be one shared object, even when several threads ask for it at once.
 */
#include "engine/core/Constants.h"

#include "engine/core/Utf8.h"

#include <gtest/gtest.h>

#include <thread>

namespace auralex {
namespace {

// There are more names than codes because aliases share a code: "chinese" and "mandarin" both map
// to zh, and "burmese" and "myanmar" to my.
TEST(ConstantsTest, LanguageTableHas112NamesFor100Codes) {
    const auto& table = Constants::languageTable();
    EXPECT_EQ(table.size(), 112u);
    EXPECT_EQ(Constants::languageCodes().size(), 100u);

    const std::pair<const char*, const char*> names[] = {
        {"english", "en"},   {"chinese", "zh"},   {"mandarin", "zh"},   {"romanian", "ro"},
        {"moldavian", "ro"}, {"moldovan", "ro"},  {"haitian creole", "ht"}, {"haitian", "ht"},
        {"javanese", "jw"},  {"hawaiian", "haw"}, {"cantonese", "yue"}, {"norwegian", "no"},
        {"nynorsk", "nn"},   {"burmese", "my"},   {"myanmar", "my"},    {"castilian", "es"},
        {"valencian", "ca"}, {"flemish", "nl"},   {"letzeburgesch", "lb"}, {"pushto", "ps"},
        {"panjabi", "pa"},   {"sinhalese", "si"}, {"sundanese", "su"},
    };
    for (const auto& [name, code] : names) {
        ASSERT_TRUE(table.count(name)) << name;
        EXPECT_EQ(table.at(name), code) << name;
    }
    for (const auto& [name, code] : table) {
        EXPECT_EQ(Constants::languageCodes().count(code), 1u) << name;
        EXPECT_TRUE(code.size() == 2 || code == "haw" || code == "yue") << code;
    }
    for (const char* code : {"haw", "yue", "jw", "en"}) EXPECT_TRUE(Constants::languageCodes().count(code)) << code;
    // The set holds lower-case codes only, so a language name or "EN" is not found. Javanese is
    // listed as "jw", hence "jv" is absent.
    for (const char* text : {"english", "jv", "EN", ""}) EXPECT_FALSE(Constants::languageCodes().count(text)) << text;
}

TEST(ConstantsTest, TablesAreBuiltOnceForConcurrentReaders) {
    // The slots exist before the threads start and each thread writes only its own, so no lock is
    // needed; the joins below must finish before the slots are read.
    std::vector<const void*> seen(8);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < seen.size(); ++i) {
        readers.emplace_back([&seen, i] { seen[i] = &Constants::languageCodes(); });
    }
    for (auto& reader : readers) reader.join();
    for (const void* table : seen) EXPECT_EQ(table, &Constants::languageCodes());
}

// Delimiters come off the two ends only: "a<|b" keeps its inner ones, and "<||>" leaves nothing.
TEST(ConstantsTest, TrimsSpecialTokenDelimiters) {
    const std::pair<const char*, const char*> cases[] = {
        {"<|en|>", "en"}, {"<|0.00|>", "0.00"}, {"<|yue|>", "yue"}, {"en", "en"}, {"<||>", ""}, {"a<|b", "a<|b"},
    };
    for (const auto& [token, bare] : cases) EXPECT_EQ(Constants::trimmingSpecialTokenDelimiters(token), bare);
    EXPECT_EQ(Constants::specialTokenDelimiters(), (std::set<char32_t>{U'<', U'|', U'>'}));
}

// size() counts UTF-8 bytes, not marks. The leading set has 9 marks: six of one byte, two of two
// and one of three, so 6 + 4 + 3 = 13. The trailing set has 17: ten of one byte and seven of
// three, so 10 + 21 = 31.
TEST(ConstantsTest, PunctuationSetsHoldTheirMarksInOrder) {
    EXPECT_EQ(Constants::leadingPunctuation.size(), 13u);
    EXPECT_EQ(Constants::trailingPunctuation.size(), 31u);
    EXPECT_EQ(utf8::toScalars(Constants::leadingPunctuation),
              (std::u32string{U'"', U'\'', U'\u201C', U'\u00A1', U'\u00BF', U'(', U'[', U'{', U'-'}));
    EXPECT_EQ(utf8::toScalars(Constants::trailingPunctuation),
              (std::u32string{U'"', U'\'', U'.', U'\u3002', U',', U'\uFF0C', U'!', U'\uFF01', U'?', U'\uFF1F', U':',
                              U'\uFF1A', U'\u201D', U')', U']', U'}', U'\u3001'}));
}

} // namespace
} // namespace auralex
