/*
 * Checks the result of a transcription: its timing report, log lines, JSON forms, word list and
 * changes made from several threads. TranscriptionResult is the shared form, read through
 * accessors and changed in place through its modify methods, while TranscriptionResultStruct is
 * the plain value; one is built from the other, and toStruct goes back. Their JSON differs only in
 * how an absent seek time is treated. The segment helper supplies consistent sample segments, and
 * LogLines captures what the shared logger emits while it is alive.
 */
#include "engine/core/TranscriptionProgress.h"
#include "engine/core/JSONCoding.h"
#include "engine/core/TranscriptionResult.h"
#include "engine/core/TranscriptionState.h"

#include "LogLines.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace auralex {
namespace {

using Json = nlohmann::ordered_json;
using testsupport::LogLines;

// Fills in the fields a test doesn't care about with fixed values. Left out, words stays absent,
// which is not the same as an empty list.
TranscriptionSegment segment(int64_t id, float start, float end, std::string text, std::vector<int64_t> tokens,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
    TranscriptionSegment s;
    s.id = id;
    s.seek = id * 480000;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.tokens = std::move(tokens);
    // Adds one single-entry map per token, so both lists have equal length. It reads s.tokens
    // because the parameter has been moved from by now. -0.25 is exact in binary, which keeps its
    // JSON text short.
    for (int64_t token : s.tokens) s.tokenLogProbs.push_back({{token, -0.25f}});
    s.temperature = 0.2f;
    s.avgLogprob = -0.3f;
    s.compressionRatio = 1.5f;
    s.noSpeechProb = 0.01f;
    s.words = std::move(words);
    return s;
}

TEST(TranscriptionResultTest, TimingsReportMatchesGoldenText) {
    TranscriptionTimings t;
    t.pipelineStart = 100.0;
    t.firstTokenTime = 100.25;
    t.inputAudioSeconds = 60.0;
    t.modelLoading = 2.5;
    t.prewarmLoadTime = 1.25;
    t.encoderLoadTime = 0.75;
    t.decoderLoadTime = 0.5;
    t.tokenizerLoadTime = 0.125;
    t.audioLoading = 0.2;
    t.audioProcessing = 0.05;
    t.logmels = 0.3;
    t.encoding = 1.2;
    t.prefill = 0.01;
    t.decodingInit = 0.02;
    t.decodingLoop = 4.0;
    t.decodingPredictions = 3.0;
    t.decodingFiltering = 0.25;
    t.decodingSampling = 0.15;
    t.decodingFallback = 0.4;
    t.decodingWindowing = 0.1;
    t.decodingKvCaching = 0.2;
    t.decodingWordTimestamps = 0.04;
    t.decodingNonPrediction = 1.0;
    t.totalAudioProcessingRuns = 2;
    t.totalLogmelRuns = 2;
    t.totalEncodingRuns = 2;
    t.totalDecodingLoops = 120;
    t.totalKVUpdateRuns = 118;
    t.totalDecodingFallbacks = 1;
    t.totalDecodingWindows = 2;
    t.fullPipeline = 6.0;
    const TranscriptionResult result("a b", {segment(0, 0, 2, " a", {1, 2, 3}), segment(1, 2, 4, " b", {4, 5, 6, 7})}, "en", t);

    // Read without trimming, unlike a comparison that ignores final newlines: the file has to end
    // exactly as the report does.
    const std::string golden = testsupport::readFile(testsupport::sourceDir() / "tests/engine/core/golden/timings_report.txt");
    EXPECT_EQ(result.timingsReport(), golden);

    // The logger is captured from here on, so the collected lines come from logTimings alone.
    LogLines info(vantor::Logging::LogLevel::info);
    result.logTimings();
    // The report spans many lines but must reach the callback as a single message.
    EXPECT_EQ(info.lines, std::vector<std::string>{golden});
}

// Fresh timings hold zeros and a pipelineStart of the largest double, so plain arithmetic would
// print absurd values. The time to first token has to come out as 0.00, while a speed factor of
// inf is accepted.
TEST(TranscriptionResultTest, FreshTimingsReportNeverDividesBadly) {
    const std::string report = TranscriptionResult().timingsReport();
    for (const char* line : {"Time to first token:           0.00 seconds", "Total Tokens:                  0",
                             "Real Time Factor:              0.000", "Speed Factor:                  inf",
                             "Fallbacks:                     0.0",
                             // No runs: 0 per run rather than a division by zero.
                             "Mels:                    0.00 ms /      0 runs (    0.00 ms/run) "}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
    EXPECT_NE(report.back(), '\n');
}

TEST(TranscriptionResultTest, SegmentLogCountsPositionsNotIds) {
    // Ids 7 and 3 are out of order on purpose; the log must show positions 0 and 1. As a float
    // 10.005 lies slightly above that value, so it prints as 10.01.
    const TranscriptionResult result("", {segment(7, 0, 4.2f, " Hallo", {1}), segment(3, 4.2f, 10.005f, " Welt", {2})});
    {
        // The block ends this collector before the next one starts. Both configure the same shared
        // logger, and the destructor clears the callback whoever set it.
        LogLines debug(vantor::Logging::LogLevel::debug);
        result.logSegments();
        // The two blanks after the bracket are the separator and the space that the text itself
        // begins with.
        EXPECT_EQ(debug.lines,
                  (std::vector<std::string>{"[Segment 0] [0.00 --> 4.20]  Hallo", "[Segment 1] [4.20 --> 10.01]  Welt"}));
        // A result without segments logs nothing, so the count stays at 2.
        TranscriptionResult().logSegments();
        EXPECT_EQ(debug.lines.size(), 2u);
    }
    // Segments are logged at debug level, so a logger set to info receives none.
    LogLines info(vantor::Logging::LogLevel::info);
    result.logSegments();
    EXPECT_TRUE(info.lines.empty());
}

TEST(TranscriptionResultTest, JsonForms) {
    const WordTiming word{" Hallo", {1, 2}, 0.5f, 0.9f, 0.75f};
    const TranscriptionSegment withWords = segment(0, 0.5f, 1.5f, " Hallo", {1, 2}, std::vector<WordTiming>{word});
    const TranscriptionSegment withoutWords = segment(1, 1.5f, 3, " Welt", {50257});

    const Json segmentJson = withoutWords;
    // Absent words leave the key out instead of writing null.
    EXPECT_FALSE(segmentJson.contains("words"));
    // JSON keys are strings, so the token id 50257 becomes "50257" and has to be parsed back into
    // a number on reading.
    EXPECT_EQ(segmentJson["tokenLogProbs"].dump(), R"([{"50257":-0.25}])");
    // Floats are written in their short form; widened to double first, the value would show as
    // -0.30000001192092896.
    EXPECT_EQ(segmentJson["avgLogprob"].dump(), "-0.3");
    EXPECT_EQ(segmentJson.get<TranscriptionSegment>(), withoutWords);
    EXPECT_EQ(Json(withWords).get<TranscriptionSegment>(), withWords);
    EXPECT_EQ(Json(withWords)["words"][0].dump(), R"({"word":" Hallo","tokens":[1,2],"start":0.5,"end":0.9,"probability":0.75})");

    TranscriptionTimings timings;
    timings.fullPipeline = 1.5;
    const TranscriptionResultStruct plain{"Hallo Welt", {withWords, withoutWords}, "de", timings, std::nullopt};
    const TranscriptionResult shared(plain);
    const Json sharedJson = shared;
    const Json plainJson = plain;
    // With no seek time the shared form writes an explicit null, while the plain form omits the
    // key.
    EXPECT_TRUE(sharedJson.contains("seekTime"));
    EXPECT_TRUE(sharedJson["seekTime"].is_null());
    EXPECT_FALSE(plainJson.contains("seekTime"));
    EXPECT_EQ(sharedJson["timings"].size(), 34u);
    // The default start time is the largest double, which has to survive as a number in the
    // document.
    EXPECT_EQ(sharedJson["timings"]["pipelineStart"].get<double>(), std::numeric_limits<double>::max());
    // Apart from "seekTime" both forms hold the same document.
    Json withoutSeek = sharedJson;
    withoutSeek.erase("seekTime");
    EXPECT_EQ(withoutSeek, plainJson);

    EXPECT_EQ(sharedJson.get<TranscriptionResult>().toStruct(), plain);
    EXPECT_EQ(plainJson.get<TranscriptionResultStruct>(), plain);
    // The shared form insists on the "seekTime" key even though its value may be null, so it can't
    // read a plain document that lacks it.
    EXPECT_THROW(plainJson.get<TranscriptionResult>(), JSONCodingError);

    TranscriptionResultStruct seeked = plain;
    seeked.seekTime = 30.5f;
    EXPECT_EQ(Json(TranscriptionResult(seeked))["seekTime"].dump(), "30.5");
    EXPECT_EQ(Json(TranscriptionResult(seeked)).get<TranscriptionResult>().seekTime(), 30.5f);
    EXPECT_EQ(Json(seeked).get<TranscriptionResultStruct>(), seeked);

    struct Broken {
        const char* name;
        std::function<void(Json&)> change;
    };
    // The damage sits at different depths, and a fault inside a nested segment or word must still
    // surface as a JSONCodingError. Segment 0 is the one with words, so words[0] exists there.
    const Broken broken[] = {
        {"timing missing", [](Json& j) { j["timings"].erase("fullPipeline"); }},
        {"segment key missing", [](Json& j) { j["segments"][0].erase("noSpeechProb"); }},
        {"word key missing", [](Json& j) { j["segments"][0]["words"][0].erase("probability"); }},
        {"log-prob key not an id", [](Json& j) { j["segments"][0]["tokenLogProbs"][0] = {{"x", 1.0}}; }},
        {"text of another type", [](Json& j) { j["text"] = 5; }},
    };
    for (const Broken& b : broken) {
        // Each change works on its own copy, so faults don't add up from case to case.
        Json json = plainJson;
        b.change(json);
        EXPECT_THROW(json.get<TranscriptionResultStruct>(), JSONCodingError) << b.name;
    }
}

TEST(TranscriptionResultTest, AllWordsSkipsSegmentsWithoutWords) {
    const WordTiming a{" a", {1}, 0, 1, 0.9f}, b{" b", {2}, 1, 2, 0.8f}, c{" c", {3}, 5, 6, 0.7f};
    struct Case {
        std::vector<TranscriptionSegment> segments;
        std::vector<WordTiming> words;
    };
    // Absent words and an empty list both contribute nothing, and words from the remaining
    // segments keep their order.
    const Case cases[] = {
        {{segment(0, 0, 2, "", {1, 2}, std::vector{a, b}), segment(1, 2, 4, "", {9})}, {a, b}},
        {{segment(0, 0, 2, "", {9}), segment(1, 5, 6, "", {3}, std::vector{c})}, {c}},
        {{segment(0, 0, 2, "", {9}, std::vector<WordTiming>{})}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(TranscriptionResult("", c.segments).allWords(), c.words);
}

TEST(TranscriptionResultTest, InPlaceChangesFromManyThreadsLoseNothing) {
    TranscriptionResult result;
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Reading the timings, adding one and storing them back in separate calls could
                // lose updates between threads; the callback lets the whole change run as one
                // step.
                result.modifyTimings([](TranscriptionTimings& t) { t.totalDecodingLoops += 1; });
                result.modifySegments([](std::vector<TranscriptionSegment>& s) { s.emplace_back(); });
            }
        });
    }
    // Joining comes before the checks, so no worker is still writing or holding its reference to
    // the local result.
    for (auto& worker : workers) worker.join();
    // 8 threads times 500 rounds; one lost update would leave the total below 4000.
    EXPECT_EQ(result.timings().totalDecodingLoops, 4000);
    EXPECT_EQ(result.segments().size(), 4000u);
}

TEST(TranscriptionResultTest, SmallValues) {
    TranscriptionTimings t;
    t.totalDecodingLoops = 100;
    t.fullPipeline = 4;
    t.inputAudioSeconds = 20;
    // 100 loops in 4 seconds give 25 per second. The real time factor is 4 / 20 = 0.2 and the
    // speed factor its inverse, 20 / 4 = 5.
    EXPECT_EQ(t.tokensPerSecond(), 25);
    EXPECT_EQ(t.realTimeFactor(), 0.2);
    EXPECT_EQ(t.speedFactor(), 5);
    EXPECT_EQ((WordTiming{"x", {}, 1.5f, 4.0f, 1}).duration(), 2.5f);
    EXPECT_EQ(segment(0, 1, 3.5f, "", {}).duration(), 2.5f);
    EXPECT_EQ(toString(TranscriptionState::convertingAudio), "Converting Audio");
    EXPECT_EQ(toString(TranscriptionState::transcribing), "Transcribing");
    EXPECT_EQ(toString(TranscriptionState::finished), "Finished");

    const WordTiming word{"x", {1}, 0, 1, 0.5f};
    WordTiming other = word;
    // Equal values must hash alike. For the changed word below just inequality is checked, since
    // different values may share a hash.
    EXPECT_EQ(std::hash<WordTiming>{}(word), std::hash<WordTiming>{}(other));
    other.probability = 0.6f;
    EXPECT_NE(word, other);
    const TranscriptionSegment s = segment(0, 0, 1, "x", {1});
    EXPECT_EQ(std::hash<TranscriptionSegment>{}(s), std::hash<TranscriptionSegment>{}(TranscriptionSegment(s)));
}

} // namespace
} // namespace auralex
