/*
 * Checks the rules that tidy recognised speech: a sentence said many times in a row is cut to two,
 * a segment repeating the one before it from the same source is dropped, and sound markers are
 * told from words. The first two tests take one rule at a time on hand-made input. The
 * file-segment test runs engine results through the combined steps, so a change to a single rule
 * can show up there too.
 */
#include <gtest/gtest.h>

#include "app/services/speech/TranscriptCleaning.h"
#include "tests/app/services/speech/SpeechTestSupport.h"

using namespace parlora;

namespace {

struct CollapseCase {
    std::string input, expected;
};

class CollapseTest : public ::testing::TestWithParam<CollapseCase> {};

TEST_P(CollapseTest, KeepsAtMostTwoEqualSentencesAndTouchesNothingElse) {
    EXPECT_EQ(TranscriptCleaning::collapseRepeatedSentences(GetParam().input), GetParam().expected);
}

// Equality ignores case, umlauts included, and the sentences that stay keep their own spelling: of
// "ÄH. äh. Äh. Weiter" the third goes and "ÄH. äh. Weiter" is left. The point in "3.5" does not
// end a sentence, or the repeats of "3.5 Prozent." would not be found as whole sentences. The line
// break after a dropped "A." survives.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollapseTest,
    ::testing::Values(CollapseCase{"Danke. Danke. Danke. Danke.", "Danke. Danke."},
                      CollapseCase{"Ja? Ja! Nein", "Ja? Ja! Nein"},
                      CollapseCase{"Wirklich? wirklich? Wirklich? Gut.", "Wirklich? wirklich? Gut."},
                      CollapseCase{"Es sind 3.5 Prozent.", "Es sind 3.5 Prozent."},
                      CollapseCase{"3.5 Prozent. 3.5 Prozent. 3.5 Prozent. Mehr nicht",
                                   "3.5 Prozent. 3.5 Prozent. Mehr nicht"},
                      CollapseCase{"Das ist z.B. gut. Das ist z.B. gut.", "Das ist z.B. gut. Das ist z.B. gut."},
                      CollapseCase{"Hallo! Hallo! Hallo!", "Hallo! Hallo!"},
                      CollapseCase{"A. A. A.\nB.", "A. A.\nB."},
                      CollapseCase{"Was?! Was?! Was?!", "Was?! Was?!"},
                      CollapseCase{"ÄH. äh. Äh. Weiter", "ÄH. äh. Weiter"},
                      CollapseCase{"...", "..."}, CollapseCase{"", ""},
                      CollapseCase{"Ohne Satzzeichen", "Ohne Satzzeichen"}));

TEST(TranscriptCleaningTest, DropsOnlyRepeatsOfTheSameSource) {
    auto segment = [](std::string text, AudioSource source) {
        TranscriptSegment s;
        s.text = std::move(text);
        s.source = source;
        return s;
    };
    const auto kept = TranscriptCleaning::dropRepeatedSegments({segment("Okay.", AudioSource::microphone),
                                                                segment("okay.", AudioSource::microphone),
                                                                segment("okay.", AudioSource::system),
                                                                segment("Gut.", AudioSource::system),
                                                                segment("Okay.", AudioSource::system)});
    std::vector<std::string> texts;
    for (const auto& s : kept) texts.push_back(s.text);
    // The second microphone "okay." goes as a repeat. The last "Okay." stays although its source
    // said it before, because "Gut." stands between them.
    EXPECT_EQ(texts, (std::vector<std::string>{"Okay.", "okay.", "Gut.", "Okay."}));
    // Both "okay." inputs have the same text, so the source has to show that the system's one
    // survived.
    EXPECT_EQ(kept[1].source, AudioSource::system);
}

TEST(TranscriptCleaningTest, FileSegmentsAreTrimmedCleanedAndLabelled) {
    // Eight entries shrink to three. The blank and music markers, the lone dots and the white
    // space go, while "[laughter]" stays. "danke. danke." equals its predecessor once that has
    // been collapsed from three sentences to two, so collapsing has to come before the search for
    // repeated segments.
    const std::vector<auralex::TranscriptionResult> results{
        testsupport::result({{0.0f, 1.0f, " Hallo zusammen. "}, {1.0f, 2.0f, "[BLANK_AUDIO]"}, {2.0f, 3.0f, " [Music] "}}),
        testsupport::result({{3.0f, 4.0f, "..."}, {4.0f, 5.5f, "[laughter]"}, {5.5f, 6.0f, " \n "},
                             {6.0f, 7.0f, "Danke. Danke. Danke."}, {7.0f, 8.0f, "danke. danke."}})};
    struct Expect {
        AudioSource source;
        std::optional<std::string> label;
    };
    for (const Expect& expect : {Expect{AudioSource::microphone, "You"}, Expect{AudioSource::system, std::nullopt}}) {
        const auto segments = TranscriptCleaning::fileSegments(results, expect.source);
        ASSERT_EQ(segments.size(), 3u);
        EXPECT_EQ(segments[0].text, "Hallo zusammen.");
        EXPECT_EQ(segments[1].text, "[laughter]");
        EXPECT_DOUBLE_EQ(segments[1].startTime, 4.0);
        EXPECT_DOUBLE_EQ(segments[1].endTime, 5.5);
        EXPECT_EQ(segments[2].text, "Danke. Danke.");
        for (const auto& s : segments) {
            EXPECT_EQ(s.speakerLabel, expect.label);
            EXPECT_EQ(s.source, expect.source);
        }
        EXPECT_NE(segments[0].id, segments[1].id);
    }
}

TEST(TranscriptCleaningTest, SoundMarkersAndSortedInsertion) {
    for (const char* marker : {"[Musik]", "*lacht*", "(Applaus)"}) EXPECT_TRUE(TranscriptCleaning::isSoundMarker(marker));
    // A marker needs both its opening and its closing sign, and they must enclose the whole text:
    // "(a) b" fails because words follow the bracket.
    for (const char* speech : {"Hallo", "[Musik", "*lacht", "(a) b"}) EXPECT_FALSE(TranscriptCleaning::isSoundMarker(speech));

    std::vector<TranscriptSegment> list;
    // An equal start time goes behind the entries already there: b, then a before b, then c after
    // b, then z in front gives "zabc".
    for (auto [start, text] : std::vector<std::pair<double, std::string>>{{2, "b"}, {1, "a"}, {2, "c"}, {0, "z"}}) {
        TranscriptSegment s;
        s.startTime = start;
        s.text = text;
        TranscriptCleaning::insertByStartTime(list, s);
    }
    std::string order;
    for (const auto& s : list) order += s.text;
    EXPECT_EQ(order, "zabc");
}

} // namespace
