/*
 * Feeds whole model answers and single fragments to the summary parser and compares the results
 * field by field. The table-driven suite covers both paths through parseSummaryAnswer: decoding a
 * complete JSON object, and picking fields out of broken text when decoding fails. The later tests
 * call the placeholder check and the field extractors directly, so a failing table row can be
 * traced to one step. The last test runs the same fallback over megabytes of input.
 */
#include "app/services/llm/SummaryAnswerParser.h"

#include <gtest/gtest.h>

namespace parlora {

void PrintTo(const ParsedSummary& s, std::ostream* os) {
    *os << "tldr=\"" << s.tldr << "\" keyPoints=" << ::testing::PrintToString(s.keyPoints) << " actionItems=[";
    for (const auto& a : s.actionItems) *os << "{" << a.description << " / " << a.assignee.value_or("<none>") << "}";
    *os << "] decisions=" << ::testing::PrintToString(s.decisions);
}

namespace {

struct ParseCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters and digits or
    // underscores.
    const char* name;
    std::string answer;
    ParsedSummary expected;
};

class ParseSummaryAnswer : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSummaryAnswer, YieldsTheExpectedParts) {
    EXPECT_EQ(SummaryAnswerParser::parseSummaryAnswer(GetParam().answer), GetParam().expected);
}

// The second action item has no assignee key, which must decode to nullopt and not to an empty
// string.
const std::string kFull =
    R"({"tldr":"Kurz","keyPoints":["A","B"],"actionItems":[{"description":"Bericht schreiben","assignee":"Anna"},{"description":"Raum buchen"}],"decisions":["Start im Mai"]})";

// Rows with broken JSON pin how the fallback differs from decoding. It reads an assignee only when
// it follows its description, so "Ben" is lost where it comes first. It takes descriptions from
// beyond the actionItems array, hence "Fremd". Decisions alone do not count as usable: D1 is
// dropped and the trimmed answer becomes the tldr, while key points alone get a fixed German
// sentence as tldr. A decodable empty tldr stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSummaryAnswer,
    ::testing::Values(
        ParseCase{"PlainObject", kFull,
                  {"Kurz", {"A", "B"}, {{"Bericht schreiben", "Anna"}, {"Raum buchen", std::nullopt}}, {"Start im Mai"}}},
        ParseCase{"ProseAndCodeFenceAround",
                  "Hier ist die Zusammenfassung:\n```json\n" + kFull + "\n```\nViel Erfolg!",
                  {"Kurz", {"A", "B"}, {{"Bericht schreiben", "Anna"}, {"Raum buchen", std::nullopt}}, {"Start im Mai"}}},
        ParseCase{"ClosingBraceBeforeOpeningOne", "  } nichts Brauchbares {  \n",
                  {"} nichts Brauchbares {", {}, {}, {}}},
        ParseCase{"DecodableWithEmptyTldrKeepsItEmpty",
                  R"({"tldr":"","keyPoints":[],"actionItems":[],"decisions":[]})", {"", {}, {}, {}}},
        ParseCase{"PlaceholdersDroppedFromItemsAndDecisionsOnly",
                  R"({"tldr":"T","keyPoints":["NONE"],"actionItems":[{"description":"Keine Aufgaben gefunden"}],"decisions":["NONE"]})",
                  {"T", {"NONE"}, {}, {}}},
        ParseCase{"BrokenInsideDecisionsFallsBack",
                  R"({"tldr": "Kurz", "keyPoints": ["A"], "actionItems": [{"description": "X", "assignee": "Ben"}], "decisions": ["Start im)",
                  {"Kurz", {"A"}, {{"X", "Ben"}}, {}}},
        ParseCase{"NothingUsableBecomesTheTrimmedAnswer", "\n  Das Meeting war kurz.  \n",
                  {"Das Meeting war kurz.", {}, {}, {}}},
        ParseCase{"NothingUsableDropsFoundDecisions", R"({"decisions": ["D1"], "oops")",
                  {R"({"decisions": ["D1"], "oops")", {}, {}, {}}},
        ParseCase{"KeyPointsWithoutTldr", R"({"keyPoints": ["A", "B"], broken)",
                  {"Zusammenfassung: siehe Punkte unten.", {"A", "B"}, {}, {}}},
        ParseCase{"EscapesInTldr", R"({"tldr": "Sie sagte \"ja\"\nund ging", broken)",
                  {"Sie sagte \"ja\"\nund ging", {}, {}, {}}},
        ParseCase{"AssigneeNullAndAssigneeFirst",
                  R"({"tldr": "T", "actionItems": [{"description": "A", "assignee": null}, {"assignee": "Ben", "description": "B"}], x)",
                  {"T", {}, {{"A", std::nullopt}, {"B", std::nullopt}}, {}}},
        ParseCase{"EmptyAssigneeStaysEmpty", R"({"tldr": "T", "actionItems": [{"description": "A", "assignee": ""}] x)",
                  {"T", {}, {{"A", ""}}, {}}},
        ParseCase{"DescriptionOutsideTheArrayCounts",
                  R"({"tldr": "T", "actionItems": [], "meta": {"description": "Fremd"}, x})",
                  {"T", {}, {{"Fremd", std::nullopt}}, {}}},
        ParseCase{"RealItemsThatStartLikeAPlaceholderAreKept",
                  R"({"tldr":"T","keyPoints":[],"actionItems":[{"description":"Nichtsdestotrotz Budget prüfen"}],"decisions":["Nonetheless go ahead","None."]})",
                  {"T", {}, {{"Nichtsdestotrotz Budget prüfen", std::nullopt}}, {"Nonetheless go ahead"}}},
        ParseCase{"WrongMemberTypeFallsBack", R"({"tldr":"T","keyPoints":"A","actionItems":[],"decisions":[]})",
                  {"T", {}, {}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Matching ignores case and surrounding whitespace, and a placeholder must end at a word boundary:
// "None - all good" counts, "nonetheless" does not. Without that boundary, real items would vanish
// from the summary. Empty text is not a placeholder.
TEST(SummaryAnswerParserTest, PlaceholderTest) {
    struct Case {
        const char* text;
        bool placeholder;
    } cases[] = {
        {"keine aufgaben", true},      {"  Keine Aufgaben gefunden\n", true}, {"KEINE ENTSCHEIDUNG.", true},
        {"none", true},                {"None - all good", true},             {"n/a", true},
        {"nichts", true},              {"No action items.", true},            {"", false},
        {"Nichtsdestotrotz weiter", false}, {"nonetheless", false},           {"Noneuropean partners", false},
        {"Keine Aufgabenteilung nötig", false}, {"Budget prüfen", false},     {"keine aufgaben für heute", true},
    };
    for (const auto& c : cases) EXPECT_EQ(SummaryAnswerParser::isPlaceholderItem(c.text), c.placeholder) << c.text;
}

TEST(SummaryAnswerParserTest, FieldExtractors) {
    std::string text = R"({"keyPoints": ["a \"b\"", "c\nd"], "tldr" : "x"})";
    // Array elements get only their escaped quotes resolved; the \n in "c\nd" stays a backslash
    // and an n. The tldr of the EscapesInTldr case, by contrast, gets a real line break.
    EXPECT_EQ(SummaryAnswerParser::extractStringArrayField("keyPoints", text),
              (std::vector<std::string>{"a \"b\"", "c\\nd"}));
    EXPECT_EQ(SummaryAnswerParser::extractStringArrayField("decisions", text), std::vector<std::string>{});
    EXPECT_EQ(SummaryAnswerParser::extractStringField("tldr", text), "x");
    EXPECT_EQ(SummaryAnswerParser::extractStringField("missing", text), std::nullopt);
    // Without the "actionItems" key no description counts.
    EXPECT_TRUE(SummaryAnswerParser::extractActionItems(R"({"description": "x"})").empty());
    // The array ends at the first "]", even inside a text.
    EXPECT_EQ(SummaryAnswerParser::extractStringArrayField("keyPoints", R"({"keyPoints": ["a]b", "c"]})"),
              std::vector<std::string>{});
}

TEST(SummaryAnswerParserTest, VeryLongBrokenAnswersAreReadWithoutCrashing) {
    std::string longText(4'000'000, 'x');
    // Puts 800 backslashes into the text, each followed by an x. That is no JSON escape, so
    // decoding fails and the fallback must keep both characters for the sizes below to match. The
    // last one sits at 3,996,000, so none escapes the closing quote.
    for (size_t i = 1000; i < longText.size(); i += 5000) longText[i] = '\\';
    std::string answer = R"({"tldr": ")" + longText + R"(", "keyPoints": [")" + longText + R"("], "actionItems": [{"description": ")" +
                         std::string(3'000'000, 'y') + R"("}], "decisions": [)";
    auto parsed = SummaryAnswerParser::parseSummaryAnswer(answer);
    EXPECT_EQ(parsed.tldr.size(), longText.size());
    ASSERT_EQ(parsed.keyPoints.size(), 1u);
    ASSERT_EQ(parsed.actionItems.size(), 1u);
    EXPECT_EQ(parsed.actionItems[0].description.size(), 3'000'000u);

    // An unterminated value of several megabytes: no match, no crash.
    auto unterminated = SummaryAnswerParser::parseSummaryAnswer(R"({"tldr": ")" + longText + "}");
    // The whole answer becomes the tldr: 10 characters up to the value's opening quote, the text,
    // and 1 closing brace.
    EXPECT_EQ(unterminated.tldr.size(), longText.size() + 11);
}

} // namespace
} // namespace parlora
