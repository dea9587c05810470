/*
 * Covers how custom vocabulary terms get from a file into memory. JSON and plain text have
 * separate readers, and both end in a CustomVocabularyContext whose unset tuning values take
 * defaults. Further tests cover the cleaning of term text, the JSON written back for terms and
 * configs, the token ids a CTC tokenizer adds to a term, and the settings chosen by vocabulary
 * size. The two helpers write their text to a temporary file first, since the readers take paths.
 */
#include "toolkit/asr/vocabulary/CustomVocabularyContext.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/vocabulary/ContextBiasingConstants.h"
#include "toolkit/asr/vocabulary/CtcTokenizer.h"

namespace sonexa {
namespace {

using Warnings = std::vector<std::string>;
using Aliases = std::optional<std::vector<std::string>>;

// The temporary folder is deleted on return, also when load throws, so the returned context must
// not depend on the file.
CustomVocabularyContext loadJSON(const std::string& text) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "vocabulary.json", text);
    return CustomVocabularyContext::load(dir / "vocabulary.json");
}

// Counterpart of loadJSON for the line-based format, with the same lifetime of the file.
CustomVocabularyContext loadText(const std::string& text) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "vocabulary.txt", text);
    return CustomVocabularyContext::loadFromSimpleFormat(dir / "vocabulary.txt");
}

// Cleaning removes control characters, line breaks and the no-break space, but keeps ordinary
// spaces, even at the ends. Everything else stays and at most causes a warning.
TEST(CustomVocabularyContextTest, SanitizingWarnsInOrderAndDropsOnlyOddWhitespace) {
    struct Case {
        std::string text;
        std::string cleaned;
        Warnings warnings;
    };
    const std::vector<Case> cases = {
        {"Kubernetes", "Kubernetes", {}},
        {"Café", "Café", {"contains diacritics - consider adding ASCII alias"}},
        {"R2-D2", "R2-D2", {"contains numbers", "contains unusual characters"}},
        {"O'Neil-Smith", "O'Neil-Smith", {}},
        {"  spaced  ", "  spaced  ", {}},
        {"C++", "C++", {"contains unusual characters"}},
        {"new\tyork", "newyork", {"contains control characters"}},
        {"\t", "", {"contains control characters"}},
        {"a\u00a0b\u200bc", "ab\u200bc", {"contains control characters", "contains unusual characters"}},
        {"x\r\ny z", "xy z", {"contains control characters"}},
    };
    for (const Case& c : cases) {
        const auto [cleaned, warnings] = CustomVocabularyContext::sanitizeTermText(c.text);
        EXPECT_EQ(cleaned, c.cleaned) << c.text;
        EXPECT_EQ(warnings, c.warnings) << c.text;
    }
}

// Each tuning value falls back on its own: the second document sets alpha to 0.9 and still gets
// 0.52 for minSimilarity. Unknown keys such as "extra" are ignored.
TEST(CustomVocabularyContextTest, JsonWithOnlyTermsTakesDefaults) {
    const auto context = loadJSON(R"({"terms": [{"text": "Kubernetes", "weight": 2.5, "tokenIds": [1, 2], "extra": 1}]})");
    EXPECT_FLOAT_EQ(context.alpha, 0.5f);
    EXPECT_FLOAT_EQ(context.minCtcScore, -12.0f);
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.52f);
    EXPECT_FLOAT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 3);
    ASSERT_EQ(context.terms.size(), 1u);
    EXPECT_EQ(context.terms[0].textLowercased(), "kubernetes");
    EXPECT_EQ(context.terms[0].weight(), 2.5f);
    EXPECT_EQ(context.terms[0].tokenIds(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_FALSE(context.terms[0].ctcTokenIds());

    // An empty terms list is valid; leaving the key out is an error, as the next test shows.
    const auto tuned = loadJSON(R"({"terms": [], "alpha": 0.9, "minTermLength": 5})");
    EXPECT_TRUE(tuned.terms.empty());
    EXPECT_FLOAT_EQ(tuned.alpha, 0.9f);
    EXPECT_FLOAT_EQ(tuned.minSimilarity, 0.52f);
    EXPECT_EQ(tuned.minTermLength, 5);
}

// One bad term fails the whole document; no partial context comes back. The inputs cover absent
// keys, wrong value types and broken syntax, which all derive from nlohmann's common exception
// type. A file that cannot be opened is a std::system_error instead.
TEST(CustomVocabularyContextTest, JsonDecodingFailuresReturnNothing) {
    for (const std::string text : {R"({"alpha": 0.5})", R"({"terms": [{"weight": 1}]})", R"({"terms": [{"text": 5}]})",
                                   R"({"terms": [{"text": "a", "weight": "heavy"}]})", R"({"terms": "a"})", "{ broken"}) {
        EXPECT_THROW(loadJSON(text), nlohmann::json::exception) << text;
    }
    testsupport::TempDir dir;
    EXPECT_THROW(CustomVocabularyContext::load(dir / "missing.json"), std::system_error);
}

// In the raw string \t is a JSON escape, so the reader sees a real tab. The term that is only a
// tab is warned about, found empty and skipped, while the term of three spaces survives because
// ordinary spaces are kept.
TEST(CustomVocabularyContextTest, JsonReaderLogsWarningsAndSkipsEmptyTerms) {
    testsupport::ScopedLogSink sink;
    const auto context = loadJSON(R"({"terms": [
        {"text": "Café"}, {"text": "\t"}, {"text": "R2-D2", "aliases": []},
        {"text": "new\tyork", "aliases": ["\t", "NYC", ""]}, {"text": "   "}]})");
    std::vector<std::string> texts;
    for (const auto& term : context.terms) texts.push_back(term.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"Café", "R2-D2", "newyork", "   "}));
    // An empty alias list is stored as no aliases at all, the same as a missing key.
    EXPECT_FALSE(context.terms[1].aliases());
    // Aliases that clean to nothing are dropped; no log line is expected for them.
    EXPECT_EQ(context.terms[2].aliases(), Aliases(std::vector<std::string>{"NYC"}));
    std::vector<std::string> lines;
    for (const auto& record : sink->records())
        if (record.category == "CustomVocabulary") lines.push_back(record.message);
    // Each line quotes the text as it was read, tab included, not the cleaned form. Several
    // warnings for one term share a line, joined by commas.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Term 'Café': contains diacritics - consider adding ASCII alias",
                         "Term '\t': contains control characters",
                         "Term '\t' is empty after sanitization, skipping",
                         "Term 'R2-D2': contains numbers, contains unusual characters",
                         "Term 'new\tyork': contains control characters",
                     }));
}

TEST(CustomVocabularyContextTest, PlainTextLinesGiveTermsAndAliases) {
    const auto context = loadText(
        "# a comment\r\n"
        "  Kubernetes  \n"
        "\n"
        "word: a, b, \r"
        "key: one: two\n"
        ": orphan\n"
        "C# language\u2028"
        "  # indented comment\v"
        "empty: , ,\f"
        "Zoë\n");
    struct Expected {
        std::string text;
        Aliases aliases;
    };
    const std::vector<Expected> expected = {
        {"Kubernetes", std::nullopt},
        {"word", std::vector<std::string>{"a", "b"}},
        {"key", std::vector<std::string>{"one: two"}},
        {"C# language", std::nullopt},
        {"empty", std::nullopt},
        {"Zoë", std::nullopt},
    };
    // Ends the test if the counts differ, since the loop below indexes both lists.
    ASSERT_EQ(context.terms.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(context.terms[i].text(), expected[i].text);
        EXPECT_EQ(context.terms[i].aliases(), expected[i].aliases) << expected[i].text;
        // The plain format has no place for a weight, so each of its terms gets 10.
        EXPECT_EQ(context.terms[i].weight(), 10.0f);
        EXPECT_FALSE(context.terms[i].tokenIds());
    }
    EXPECT_EQ(context.terms[5].textLowercased(), "zoë");
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.52f);
    EXPECT_EQ(context.minTermLength, 3);
}

TEST(CustomVocabularyContextTest, PlainTextThatIsNotUtf8FailsToRead) {
    // A single invalid byte rejects the whole file, the good first line included. The space after
    // \xfe is needed: a hex escape takes in all hex digits that follow, and "bad" consists of
    // them.
    EXPECT_THROW(loadText("good\n\xff\xfe bad\n"), std::system_error);
    testsupport::TempDir dir;
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(dir / "missing.txt"), std::system_error);
}

// Optional values that were not set are left out instead of being written as null, so a bare term
// is just its text. With all values set, writing and reading back must give an equal term.
TEST(CustomVocabularyContextTest, TermJsonWritesOnlyPresentKeys) {
    const CustomVocabularyTerm bare("Word");
    EXPECT_EQ(bare.toJSON().dump(), R"({"text":"Word"})");
    const CustomVocabularyTerm full("Word", 2.0f, std::vector<std::string>{"w"}, std::vector<std::int64_t>{1},
                                    std::vector<std::int64_t>{2, 3});
    EXPECT_EQ(CustomVocabularyTerm::fromJSON(full.toJSON()), full);
    CustomVocabularyConfig config;
    config.terms = {bare};
    EXPECT_EQ(config.toJSON().dump(), R"({"terms":[{"text":"Word"}]})");
}

TEST(CustomVocabularyContextTest, AssigningCtcTokensKeepsOnlyEncodedTerms) {
    testsupport::TempDir dir;
    // nlohmann turns a braced list of pairs with string keys into an object. The empty merges list
    // needs json::array() to be written as an array.
    const nlohmann::json document = {
        {"model", {{"type", "BPE"}, {"vocab", {{"\u2581", 1}, {"a", 2}, {"b", 3}}}, {"merges", nlohmann::json::array()}}}};
    testsupport::writeFile(dir / "tokenizer.json", document.dump());
    const CtcTokenizer tokenizer = CtcTokenizer::load(dir.path());
    const std::vector<CustomVocabularyTerm> terms = {
        CustomVocabularyTerm("Ab", 4.0f, std::vector<std::string>{"x"}, std::vector<std::int64_t>{9})};
    // "Ab" is encoded in lower case behind the word mark, giving 1, 2, 3. With no merges, each
    // letter remains its own token.
    const auto assigned = CustomVocabularyContext::assignCtcTokenIds(terms, tokenizer);
    ASSERT_EQ(assigned.size(), 1u);
    EXPECT_EQ(assigned[0].ctcTokenIds(), (std::vector<std::int64_t>{1, 2, 3}));
    // The ids the term came with, here 9, are not carried over; weight, aliases and text are.
    EXPECT_FALSE(assigned[0].tokenIds());
    EXPECT_EQ(assigned[0].weight(), 4.0f);
    EXPECT_EQ(assigned[0].aliases(), Aliases(std::vector<std::string>{"x"}));
    EXPECT_EQ(assigned[0].textLowercased(), "ab");
}

// The switch lies between 10 and 11 terms: a larger vocabulary asks for more similarity and gets a
// smaller cbw. An empty vocabulary counts as small.
TEST(CustomVocabularyContextTest, VocabularySizeSetsSimilarityAndBoost) {
    struct Case {
        std::int64_t terms;
        float minSimilarity, cbw;
    };
    for (const Case& c : std::vector<Case>{{0, 0.5f, 3.0f}, {10, 0.5f, 3.0f}, {11, 0.6f, 2.5f}, {5000, 0.6f, 2.5f}}) {
        const auto config = ContextBiasingConstants::vocabSizeConfig(c.terms);
        EXPECT_FLOAT_EQ(config.minSimilarity, c.minSimilarity) << c.terms;
        EXPECT_FLOAT_EQ(config.cbw, c.cbw) << c.terms;
    }
}

} // namespace
} // namespace sonexa
