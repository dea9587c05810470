/*
 * Feeds hand-made token lists to the segment seeker and checks how it splits them, where the next
 * window starts and when it skips a window as silent. decoded wraps a list as a decoder result,
 * and the script tokenizer turns tokens into text. In the cutting and silence tests the window
 * starts at sample 160000 (10 s) and lasts 480000 samples (30 s), so it ends at 640000.
 */
#include "DecodingFixtures.h"

#include "engine/decoding/SegmentSeeker.h"

#include <gtest/gtest.h>

namespace {

using namespace testsupport;

// Timestamp tokens count up from here in steps of 0.02 s, so kTimeBegin + 50 means 1.00 s into the
// window.
constexpr int64_t kTimeBegin = ds::timeTokenBegin;
constexpr int64_t a = 300, b = 301, c = 302;

// The default scores keep a window from counting as silent. Temperature and compression ratio are
// fixed marks that must reappear on the segments.
auralex::DecodingResult decoded(std::vector<int64_t> tokens, float noSpeech = 0.0f, float avgLogProb = -0.2f) {
    auralex::DecodingResult result;
    result.tokens = std::move(tokens);
    for (std::size_t i = 0; i < result.tokens.size(); ++i) result.tokenLogProbs.push_back({{result.tokens[i], -0.1f * i}});
    result.noSpeechProb = noSpeech;
    result.avgLogProb = avgLogProb;
    result.temperature = 0.2f;
    result.compressionRatio = 1.5f;
    return result;
}

TEST(SegmentSeeker, CutsAtTimestampPairsAndFindsTheNextSeek) {
    struct Expected {
        float start, end;
        std::size_t tokenCount;
    };
    struct Case {
        const char* name;
        std::vector<int64_t> tokens;
        int64_t nextSeek;
        std::vector<Expected> segments;
    };
    const int64_t sot = ds::startOfTranscript, eot = ds::endOfText;
    // A segment ends between two adjacent timestamps. In the second case the pair at +50 ends the
    // first segment at 11 s; the lone closing +120 ends the next at 12.4 s and moves the seek by
    // 2.4 s, or 38400 samples. Words after the pair without a closing timestamp use up the window.
    // With no words after it, the seek stops at the pair: 160000 + 16000.
    const std::vector<Case> cases = {
        {"no pair: one segment to the last timestamp", {sot, kTimeBegin, a, b, kTimeBegin + 100, eot}, 640000, {{10.0f, 12.0f, 6}}},
        {"single-timestamp ending", {sot, kTimeBegin, a, kTimeBegin + 50, kTimeBegin + 50, b, kTimeBegin + 120, eot}, 160000 + 38400,
         {{10.0f, 11.0f, 4}, {11.0f, 12.4f, 3}}},
        {"no-timestamp ending runs to the end", {sot, kTimeBegin, a, kTimeBegin + 50, kTimeBegin + 50, b, c, eot}, 640000, {{10.0f, 11.0f, 4}, {11.0f, 11.0f, 4}}},
        {"neither ending", {sot, kTimeBegin, a, kTimeBegin + 50, kTimeBegin + 50, eot}, 176000, {{10.0f, 11.0f, 4}}},
        {"only the zero timestamp lasts the window", {sot, kTimeBegin, a, eot}, 640000, {{10.0f, 40.0f, 4}}},
    };
    auralex::SegmentSeeker seeker;
    const auto tokenizer = scriptTokenizer();
    for (const auto& testCase : cases) {
        const auto [seek, segments] =
            seeker.findSeekPointAndSegments(decoded(testCase.tokens), {}, 4, 160000, 480000, 16000, kTimeBegin, ds::endOfText, *tokenizer);
        EXPECT_EQ(seek, testCase.nextSeek) << testCase.name;
        ASSERT_TRUE(segments) << testCase.name;
        ASSERT_EQ(segments->size(), testCase.segments.size()) << testCase.name;
        // Segments must follow one another in the token list without gap or overlap: in the second
        // case the next one starts at index 4, on the repeated timestamp.
        std::size_t offset = 0;
        for (std::size_t i = 0; i < segments->size(); ++i) {
            const auto& segment = (*segments)[i];
            EXPECT_EQ(segment.id, 4 + static_cast<int64_t>(i)) << testCase.name;
            // Segments carry the start of their window here, not their own start.
            EXPECT_EQ(segment.seek, 160000) << testCase.name;
            EXPECT_FLOAT_EQ(segment.start, testCase.segments[i].start) << testCase.name;
            EXPECT_FLOAT_EQ(segment.end, testCase.segments[i].end) << testCase.name;
            ASSERT_EQ(segment.tokens.size(), testCase.segments[i].tokenCount) << testCase.name;
            EXPECT_EQ(segment.tokens.front(), testCase.tokens[offset]) << testCase.name;
            EXPECT_EQ(segment.tokenLogProbs.size(), segment.tokens.size()) << testCase.name;
            EXPECT_EQ(segment.temperature, 0.2f);
            EXPECT_EQ(segment.compressionRatio, 1.5f);
            EXPECT_FALSE(segment.words);
            offset += segment.tokens.size();
        }
    }
}

TEST(SegmentSeeker, SegmentTextKeepsOrDropsSpecialTokensAsAsked) {
    auralex::SegmentSeeker seeker;
    const auto tokens = std::vector<int64_t>{ds::startOfTranscript, kTimeBegin, a, kTimeBegin + 50, kTimeBegin + 50, b, c, ds::endOfText};
    for (bool skip : {false, true}) {
        auralex::DecodingOptions options;
        options.skipSpecialTokens = skip;
        const auto segments = seeker.findSeekPointAndSegments(decoded(tokens), options, 0, 0, 480000, 16000, kTimeBegin, 0, *scriptTokenizer()).second;
        ASSERT_EQ(segments->size(), 2u);
        // This segment opens with a timestamp and closes with the end token, so both kinds of
        // special token are covered.
        EXPECT_EQ((*segments)[1].text, skip ? " world How" : "<|1.00|> world How<|endoftext|>");
    }
}

TEST(SegmentSeeker, SkipsSilenceUnlessTheAverageLogProbabilityVouchesForSpeech) {
    auralex::SegmentSeeker seeker;
    const auto tokens = std::vector<int64_t>{ds::startOfTranscript, kTimeBegin, a, kTimeBegin + 100, ds::endOfText};
    struct Case {
        float noSpeech, avgLogProb;
        bool skipped;
    };
    // Both signs are needed. No-speech 0.7 with a poor average of -1.2 skips the window, but an
    // average of -0.5 saves it, and at 0.6 or 0.1 the poor average alone does not skip it.
    for (const auto& c : std::vector<Case>{{0.7f, -1.2f, true}, {0.7f, -0.5f, false}, {0.6f, -1.2f, false}, {0.1f, -3.0f, false}}) {
        const auto [seek, segments] =
            seeker.findSeekPointAndSegments(decoded(tokens, c.noSpeech, c.avgLogProb), {}, 4, 160000, 480000, 16000, kTimeBegin, 0, *scriptTokenizer());
        EXPECT_EQ(!segments, c.skipped) << c.noSpeech << " " << c.avgLogProb;
        if (c.skipped) {
            // A skipped window is passed over whole: 160000 + 480000.
            EXPECT_EQ(seek, 640000);
        }
    }
}

} // namespace
