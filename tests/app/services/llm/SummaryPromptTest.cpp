/*
 * Compares the generated prompts with stored golden files, so a change of wording or whitespace
 * fails until the golden file is changed too. The remaining checks cover what those files cannot
 * show: the segment limit of the tag prompt and the choice of language.
 */
#include "app/services/llm/SummaryPrompt.h"

#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace parlora {
namespace {

std::string golden(const std::string& name) {
    return testsupport::readFile(testsupport::sourceDir() / "tests/app/services/llm/golden" / name);
}

TranscriptSegment segment(double start, std::optional<std::string> speaker, std::string text) {
    TranscriptSegment s;
    s.startTime = start;
    s.endTime = start + 2;
    s.speakerLabel = std::move(speaker);
    s.text = std::move(text);
    return s;
}

// The starts lie within the first minute, past a minute and past an hour (4500.4 s is 1 h 15 min),
// and the middle segment has no speaker, so the golden files cover these variants.
const std::vector<TranscriptSegment> kSegments = {segment(0.0, "Anna", "Hallo zusammen."),
                                                  segment(61.9, std::nullopt, "Wir starten."),
                                                  segment(4500.4, "Ben", "Ende.")};

TEST(SummaryPromptTest, SummaryPromptsMatchGoldenFiles) {
    EXPECT_EQ(SummaryPrompt::buildSummaryPrompt(kSegments, "Planung Q3", true, "Budget"), golden("summary_prompt_de.txt"));
    EXPECT_EQ(SummaryPrompt::buildSummaryPrompt(kSegments, "Planung Q3", false, ""), golden("summary_prompt_en.txt"));
}

TEST(SummaryPromptTest, TagPromptMatchesGoldenFileAndTakesTheFirst80Segments) {
    EXPECT_EQ(SummaryPrompt::buildTagPrompt(kSegments, "Planung Q3"), golden("tag_prompt.txt"));

    std::vector<TranscriptSegment> many;
    for (int i = 0; i < 200; ++i) many.push_back(segment(i, "S", "line " + std::to_string(i)));
    auto prompt = SummaryPrompt::buildTagPrompt(many, "T");
    EXPECT_NE(prompt.find("S: line 79\n\nJSON:"), std::string::npos);
    EXPECT_EQ(prompt.find("line 80"), std::string::npos);
}

TEST(SummaryPromptTest, LanguageChoice) {
    struct Case {
        const char* code;
        bool german;
    } cases[] = {{"de", true}, {"DE-at", true}, {"de_CH", true}, {"en", false}, {"", false}, {"d", false}, {"fr-de", false}};
    // The code must begin with "de" in either case, alone or before "-" or "_"; a "de" in the
    // region part, as in "fr-de", does not count.
    for (const auto& c : cases) EXPECT_EQ(SummaryPrompt::isGerman(c.code), c.german) << c.code;
}

} // namespace
} // namespace parlora
