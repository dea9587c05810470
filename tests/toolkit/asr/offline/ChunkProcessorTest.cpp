/*
 * Checks how long audio is cut into overlapping chunks, decoded by a pool of workers and merged
 * back into one token list on a global time line. The model sets are loaded once and shared by the
 * suite, while a test that decodes builds its own AsrManager with the worker count it needs.
 * Synthetic samples pass through processorFor into a ChunkProcessor, whose process call works with
 * that manager and returns text, duration and token timings. The geometry, merge and sort checks
 * call the processor directly and need no audio.
 */
#include <stop_token>

#include <gtest/gtest.h>

#include "TranscriberModels.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "platform/ml/MLError.h"
#include "toolkit/asr/offline/AsrManager.h"
#include "toolkit/asr/offline/ChunkProcessor.h"
#include "toolkit/asr/offline/TdtDecoderV3.h"

using namespace sonexa;

namespace {

class ChunkProcessorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sets = new asrtest::LocalModelSets();
        v3 = new AsrModels(sets->load(AsrModelVersion::v3));
    }
    static void TearDownTestSuite() {
        // Released in reverse order of creation, because v3 was loaded through sets.
        delete v3;
        delete sets;
    }
    static ChunkProcessor processorFor(std::vector<float> samples) {
        // Read the size before the vector is moved from. Inside the constructor call it could be
        // taken from an already emptied vector, since C++ leaves the evaluation order of arguments
        // open.
        const auto count = static_cast<std::int64_t>(samples.size());
        return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), count,
                              AppLogger("ChunkProcessor"), 2.0, 1280);
    }
    static ASRConfig workers(std::int64_t count) { return ASRConfig(16000, TdtConfig(), 1024, count); }
    static inline asrtest::LocalModelSets* sets = nullptr;
    static inline AsrModels* v3 = nullptr;
};

// The last two fields are fixed, so the merge cases differ in token and frame alone.
TokenTuple at(std::int64_t token, std::int64_t frame) { return {token, frame, 0.9f, 1}; }

std::vector<std::int64_t> idsOf(const std::vector<TokenTuple>& tokens) {
    std::vector<std::int64_t> ids;
    for (const auto& t : tokens) ids.push_back(t.token);
    return ids;
}

} // namespace

TEST_F(ChunkProcessorTest, GeometryAndProgressOfTheSchedule) {
    const ChunkProcessor geometry = processorFor({});
    EXPECT_EQ(geometry.chunkSamples(), 186 * 1280);
    // 2.0 s at 16000 Hz is 32000 samples, exactly 25 frames of 1280. The stride below is chunk
    // minus overlap: 238080 - 32000 = 206080 = 161 x 1280.
    EXPECT_EQ(geometry.overlapSamples(), 32000);
    EXPECT_EQ(geometry.strideSamples(), 161 * 1280);
    // Both overlaps are refused on construction: the first is negative, the second gives a sample
    // count far beyond 64 bits.
    EXPECT_THROW(ChunkProcessor(nullptr, 0, AppLogger("ChunkProcessor"), -1.0, 1280), std::domain_error);
    EXPECT_THROW(ChunkProcessor(nullptr, 0, AppLogger("ChunkProcessor"), 1e300, 1280), std::domain_error);

    struct Case {
        std::int64_t samples;
        std::vector<double> progress;
    };
    AsrManager recognizer(workers(2), *v3);
    // A chunk that is not the last reports its end divided by the total. With 480000 samples the
    // chunks start at 0, 206080 and 412160; the first two end at 238080 and 444160, which gives
    // 0.496 and 0.9253, and the third reaches the end without a report. 238080 samples fit into
    // one chunk, so that list is empty, as it is for no samples.
    for (const Case& c : {Case{186 * 1280, {}}, Case{240001, {186.0 * 1280 / 240001}},
                          Case{480000, {0.496, 444160.0 / 480000}}, Case{0, {}}}) {
        std::vector<double> reported;
        const ASRResult result =
            processorFor(std::vector<float>(std::size_t(c.samples)))
                .process(recognizer, std::chrono::steady_clock::now(), [&](double p) { reported.push_back(p); },
                         std::nullopt);
        ASSERT_EQ(reported.size(), c.progress.size()) << c.samples;
        // Compared index by index, so the reports must arrive in ascending order even with two
        // workers.
        for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_NEAR(reported[i], c.progress[i], 1e-9);
        EXPECT_TRUE(result.text.empty());
        EXPECT_DOUBLE_EQ(result.duration, double(c.samples) / 16000);
    }
    EXPECT_NEAR(444160.0 / 480000, 0.9253, 1e-4);
}

TEST_F(ChunkProcessorTest, LaterChunksKeepTheirTokensOnTheGlobalTimeLine) {
    // 240001 samples: the second chunk reads [160 x 1280, 240001) with its context frame. A tone on
    // global frame 186 sits on that chunk's last full frame; it must be decoded and stamped 14.88 s.
    std::vector<float> samples(240001, 0.0f);
    // The tone starts at sample 238080, where the first chunk ends, so only the second chunk can
    // hear it. Counted from that chunk's first sample it would sit on frame 186 - 160 = 26, or
    // 2.08 s; 14.88 s is reached only if the chunk's global start is added.
    asrtest::addTone(samples, 2, 186 * 1280, 1921);
    AsrManager recognizer(workers(1), *v3);
    const ASRResult result =
        processorFor(samples).process(recognizer, std::chrono::steady_clock::now(), nullptr, std::nullopt);
    EXPECT_EQ(result.text, "charlie");
    ASSERT_EQ(result.tokenTimings->size(), 1u);
    EXPECT_NEAR(result.tokenTimings->front().startTime, 14.88, 1e-9);
}

TEST_F(ChunkProcessorTest, OneAndFourWorkersHearEveryWordOnceOnItsFrame) {
    const asrtest::SpokenWords spoken = asrtest::spokenWords(40);
    std::vector<std::vector<std::int64_t>> heard;
    for (std::int64_t count : {1, 4}) {
        AsrManager recognizer(workers(count), *v3);
        testsupport::ScopedLogSink log;
        const ASRResult result =
            processorFor(spoken.samples).process(recognizer, std::chrono::steady_clock::now(), nullptr, std::nullopt);
        EXPECT_EQ(log->contains("ChunkProcessor using worker pool of size 4"), count == 4);
        std::vector<std::int64_t> ids;
        for (const auto& timing : *result.tokenTimings) ids.push_back(timing.tokenId);
        EXPECT_EQ(ids, spoken.tokens) << count << " workers";
        // The starts are paired with the tokens by index, so they are compared only when both
        // lists agree; a longer result would read past spoken.starts.
        if (ids == spoken.tokens) {
            for (std::size_t i = 0; i < ids.size(); ++i)
                EXPECT_NEAR(result.tokenTimings->at(i).startTime, spoken.starts[i], 1e-9) << i;
        }
        heard.push_back(ids);
    }
    EXPECT_EQ(heard[0], heard[1]);
}

TEST_F(ChunkProcessorTest, AFailingChunkFailsTheCallAfterTheOthersStopped) {
    AsrModels broken = *v3;
    broken.joint = broken.decoder; // answers none of the joint's outputs
    AsrManager recognizer(workers(4), broken);
    // The error raised during decoding must leave process with its own type, instead of ending in
    // a partial transcript.
    EXPECT_THROW(processorFor(asrtest::spokenWords(40).samples).process(recognizer, std::chrono::steady_clock::now(), nullptr,
                                                               std::nullopt),
                 platform::MLError);

    AsrManager healthy(workers(4), *v3);
    std::stop_source stop;
    // Requested before the call, so the models are intact and cancellation is the only reason to
    // throw.
    stop.request_stop();
    EXPECT_THROW(processorFor(asrtest::spokenWords(40).samples)
                     .process(healthy, std::chrono::steady_clock::now(), nullptr, std::nullopt, stop.get_token()),
                 DecodingCancelled);
}

TEST_F(ChunkProcessorTest, MergingTwoChunksTokenLists) {
    const ChunkProcessor merger = processorFor({});
    struct Case {
        const char* name;
        std::vector<TokenTuple> left, right;
        std::vector<std::int64_t> expected;
    };
    // In the midpoint case the cut falls between frames 86 and 88, so token 2 at 88 and token 3 at
    // 86 both go. In the equal-gap case 2 and 4 match, and between them the left 3 wins over the
    // right 9. In the second-apart case equal tokens lie 13 frames apart, 13 x 0.08 = 1.04 s; the
    // cut near frame 100 then drops the left 3 at 101 and the right 2 at 99.
    const Case cases[] = {
        {"touching lists are concatenated", {at(1, 98), at(2, 99)}, {at(3, 100), at(4, 101)}, {1, 2, 3, 4}},
        {"one left candidate: midpoint", {at(1, 10), at(2, 88)}, {at(3, 86), at(5, 120)}, {1, 5}},
        {"a long run is stitched",
         {at(1, 80), at(5, 90), at(6, 92), at(7, 94), at(8, 96)},
         {at(6, 92), at(7, 94), at(8, 96), at(9, 98), at(10, 110)},
         {1, 5, 6, 7, 8, 9, 10}},
        {"common subsequence with equal gaps keeps the left gap",
         {at(1, 90), at(2, 92), at(3, 94), at(4, 96)},
         {at(9, 90), at(2, 92), at(9, 94), at(4, 96), at(11, 100)},
         {1, 2, 3, 4, 11}},
        {"starts a second apart never match, so the midpoint decides",
         {at(1, 80), at(2, 86), at(3, 101)},
         {at(2, 99), at(3, 114), at(4, 120)},
         {1, 2, 3, 4}},
        {"empty sides", {}, {at(1, 5)}, {1}},
    };
    for (const Case& c : cases) EXPECT_EQ(idsOf(merger.mergeChunkResults(c.left, c.right)), c.expected) << c.name;

    // Tokens 1 and 3 share frame 5 and must keep their input order, so the sort has to be stable.
    std::vector<TokenTuple> unordered{at(1, 5), at(2, 3), at(3, 5), at(4, 1)};
    ChunkProcessor::sortByTimestamp(unordered);
    EXPECT_EQ(idsOf(unordered), (std::vector<std::int64_t>{4, 2, 1, 3}));
}
