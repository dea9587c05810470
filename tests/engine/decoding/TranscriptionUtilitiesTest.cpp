/*
 * Checks the helpers that judge how repetitive decoded output is, and those that shift, print,
 * compare and merge transcription results. Segments and word timings are built by hand with small
 * round times, so each expected value can be worked out on paper. The merge test goes from result
 * objects through the merge call to the numbering, text, language and timings of the combined
 * result, with null entries among the inputs.
 */
#include "engine/decoding/TextUtilities.h"
#include "engine/decoding/TranscriptionUtilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using auralex::TranscriptionUtilities;
using auralex::WordTiming;

TEST(TextUtilities, CompressionRatioMeasuresRepetition) {
    EXPECT_GT(auralex::TextUtilities::compressionRatio(std::vector<int64_t>(100, 50364)), 10.0f);
    // The fixed seed gives the same engine sequence on each run. How the distribution maps it to
    // tokens is up to the standard library, so the test sets a loose bound instead of an exact
    // ratio.
    std::mt19937 generator(3);
    std::vector<int64_t> varied;
    for (int i = 0; i < 200; ++i) varied.push_back(std::uniform_int_distribution<int64_t>(0, 51864)(generator));
    EXPECT_LT(auralex::TextUtilities::compressionRatio(varied), 2.0f);
    // Text with nothing to compress yields infinity instead of a division error, so a caller
    // comparing against an upper limit sees it as over the limit.
    EXPECT_TRUE(std::isinf(auralex::TextUtilities::textCompressionRatio("")));
    // A lone 0xC3 opens a two-byte UTF-8 sequence that never finishes. Such invalid text is
    // treated like empty text.
    EXPECT_TRUE(std::isinf(auralex::TextUtilities::textCompressionRatio("\xC3")));
    EXPECT_GT(auralex::TextUtilities::textCompressionRatio(std::string(300, 'a')), 10.0f);
}

TEST(TranscriptionUtilities, OffsetsSegmentsAndRendersLines) {
    auralex::TranscriptionSegment segment;
    segment.end = 2.0f;
    segment.text = " Hello";
    segment.words = std::vector<WordTiming>{{" Hello", {1}, 0.2f, 0.4f, 1.0f}};
    const auto moved = TranscriptionUtilities::offsetSegment(segment, 1.5f);
    // Seek counts samples while the other fields count seconds: 1.5 s at 16000 samples per second
    // is 24000.
    EXPECT_EQ(moved.seek, 24000);
    EXPECT_FLOAT_EQ(moved.start, 1.5f);
    EXPECT_FLOAT_EQ(moved.end, 3.5f);
    // Word times move together with their segment: 0.2 + 1.5 = 1.7 and 0.4 + 1.5 = 1.9.
    EXPECT_FLOAT_EQ((*moved.words)[0].start, 1.7f);
    EXPECT_FLOAT_EQ((*moved.words)[0].end, 1.9f);

    auralex::TranscriptionSegment line;
    line.start = 1.0f;
    line.end = 2.5f;
    line.text = " Hello";
    // Of the two spaces after the bracket, one belongs to the format and one is the text's own
    // leading space, which is not trimmed.
    EXPECT_EQ(TranscriptionUtilities::segmentLines({line}, true), std::vector<std::string>{"[1.00 --> 2.50]  Hello"});
    EXPECT_EQ(TranscriptionUtilities::segmentLines({line}, false), std::vector<std::string>{" Hello"});
}

TEST(TranscriptionUtilities, MatchesWordsAndPrefixes) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    // Case, outer spaces and punctuation do not count, but a hyphen acts as a word break: "e-mail"
    // equals "e mail" and not "email".
    for (const auto& c : std::vector<Case>{{" Hello,", "hello", true}, {"e-mail", "e mail", true}, {"e-mail", "email", false},
                                           {"  Large-V3 (Turbo) ", "large v3 turbo", true}, {"a", "b", false}}) {
        EXPECT_EQ(TranscriptionUtilities::wordsMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
    }
    const std::vector<WordTiming> a = {{"a", {}, 0, 1, 1}, {"b", {}, 1, 2, 1}, {"c", {}, 2, 3, 1}};
    const std::vector<WordTiming> b = {{"A", {}, 5, 6, 1}, {"b", {}, 6, 7, 1}, {"x", {}, 7, 8, 1}, {"y", {}, 8, 9, 1}};
    // The prefix comes back as entries of the second list, so it carries the second list's
    // spelling "A" and its times from 5 on.
    EXPECT_EQ(TranscriptionUtilities::commonWordPrefix(a, b), (std::vector<WordTiming>{b[0], b[1]}));
    EXPECT_EQ(TranscriptionUtilities::wordsAfterCommonPrefix(a, b), (std::vector<WordTiming>{b[2], b[3]}));
}

TEST(TranscriptionUtilities, MergedResultsNumberSegmentsWithARunningIndex) {
    auto result = [](double start, double full, const std::string& text) {
        std::vector<auralex::TranscriptionSegment> segments(3);
        auralex::TranscriptionTimings timings;
        timings.pipelineStart = start;
        timings.fullPipeline = full;
        timings.totalDecodingWindows = 2;
        return std::make_shared<const auralex::TranscriptionResult>(text, segments, "de", timings, std::nullopt);
    };
    // A null result uses up no segment ids, yet still adds an empty piece to the text: "a", "" and
    // "b" joined by single spaces give two spaces in a row.
    const auto merged = TranscriptionUtilities::mergeTranscriptionResults({result(10, 5, "a"), nullptr, result(12, 5, "b")});
    std::vector<int64_t> ids;
    for (const auto& segment : merged.segments()) ids.push_back(segment.id);
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(merged.text(), "a  b");
    EXPECT_EQ(merged.language(), "de");
    EXPECT_EQ(merged.timings().pipelineStart, 10);
    EXPECT_EQ(merged.timings().fullPipeline, 7); // the wall-clock span 17 - 10 beats the sum 10
    EXPECT_EQ(merged.timings().totalDecodingWindows, 4);

    const auto none = TranscriptionUtilities::mergeTranscriptionResults({nullptr, nullptr});
    // Two empty pieces joined by one space leave just that space, and the language falls back to
    // "en".
    EXPECT_EQ(none.text(), " ");
    EXPECT_EQ(none.language(), "en");
    EXPECT_EQ(none.timings().pipelineStart, 0);
    // Confirmed words replace the results' own text. They are joined without a separator because
    // each word brings its leading space.
    const auto confirmed = TranscriptionUtilities::mergeTranscriptionResults(
        {result(1, 1, "ignored")}, std::vector<WordTiming>{{" Hi", {}, 0, 1, 1}, {" there", {}, 1, 2, 1}});
    EXPECT_EQ(confirmed.text(), " Hi there");
}

} // namespace
