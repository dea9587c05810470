/*
 * Runs the diarizer with real model files on synthetic voices, where pitch stands for the speaker
 * and the true turn times are known. A conversation is mixed into silence at 16 kHz, cut into
 * chunks by the manager, and the resulting segments are compared with the turns to within one
 * frame. Speakers live in a database inside the manager that outlasts a run, so tests that look up
 * voices or expect certain ids depend on what ran before on the same manager. Models must be
 * loaded first, as any run without them throws.
 */
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/TestPaths.h"
#include "testing/Voices.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/DiarizerManager.h"
#include "toolkit/diarization/SpeakerUtilities.h"
#include "toolkit/shared/ml/DiarizerError.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

const fs::path kModels = testsupport::testModelsDir() / "diarization";
// One frame is the finest step in which a segment border can be placed, so it serves as the
// tolerance for the times.
constexpr double kFrame = DiarizerManager::frameDuration;

// Loads the models again at each call, so every manager gets its own set and a test may change the
// returned object.
DiarizerModels signalModels() {
    return DiarizerModels::load(kModels / "pyannote_segmentation.mlmodelc", kModels / "wespeaker_v2.mlmodelc");
}

// Pitch is in hertz, start and end in seconds from the beginning of the recording.
struct Turn {
    double pitch, start, end;
};

// Two voices taking turns with pauses, across three ten-second chunks.
const std::vector<Turn> kTurns = {
    {150, 0.5, 4.0}, {300, 4.6, 9.2}, {150, 10.6, 14.0}, {300, 14.8, 19.3}, {150, 20.4, 24.0},
};

std::vector<float> conversation(const std::vector<Turn>& turns, double totalSeconds) {
    // Starts from silence, so whatever the turns do not cover becomes a pause. 25 s make 400000
    // samples.
    std::vector<float> samples(static_cast<size_t>(totalSeconds * 16000), 0.0f);
    for (const Turn& t : turns) testsupport::addVoice(samples, t.pitch, t.start, t.end);
    return samples;
}

// Returns the kind of the DiarizerError thrown by the call. Other exception types pass through to
// the test framework.
DiarizerError::Kind errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DiarizerError& error) {
        return error.kind();
    }
    // The failure is recorded here because the value returned below is only a filler; without it,
    // a test expecting invalidAudioData would pass when nothing was thrown.
    ADD_FAILURE() << "no DiarizerError";
    return DiarizerError::Kind::invalidAudioData;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty speaker
// database.
class DiarizerManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so missing models show up as
        // this message and not as a string of later errors.
        ASSERT_TRUE(fs::exists(kModels / "wespeaker_v2.mlmodelc")) << "generated models missing in " << kModels;
        manager.initialize(signalModels());
    }
    DiarizerManager manager;
};

// The turns come back as two speakers, each turn one segment within a frame of its true bounds.
void expectTurns(const DiarizationResult& result, const std::vector<Turn>& turns) {
    // The loop indexes both lists by the same counter and needs equal sizes. A fatal failure
    // leaves only this helper, and the calling test carries on.
    ASSERT_EQ(result.segments.size(), turns.size());
    std::map<double, std::string> speakerOfPitch;
    for (size_t i = 0; i < turns.size(); ++i) {
        const TimedSpeakerSegment& segment = result.segments[i];
        SCOPED_TRACE("turn " + std::to_string(i));
        EXPECT_NEAR(segment.startTimeSeconds, turns[i].start, kFrame);
        EXPECT_NEAR(segment.endTimeSeconds, turns[i].end, kFrame);
        // emplace keeps the speaker stored at a pitch's first turn, so each later turn of that
        // pitch is compared with the first one.
        auto [it, inserted] = speakerOfPitch.emplace(turns[i].pitch, segment.speakerId);
        EXPECT_EQ(it->second, segment.speakerId) << "a voice changed its speaker";
        EXPECT_EQ(segment.embedding.size(), 256u);
        EXPECT_GT(segment.qualityScore, 0.0f);
    }
    // Checked before the lookups below, because operator[] would insert an empty id for a missing
    // pitch.
    ASSERT_EQ(speakerOfPitch.size(), 2u);
    EXPECT_NE(speakerOfPitch[150], speakerOfPitch[300]);
}

} // namespace

TEST_F(DiarizerManagerTest, TwoVoicesTakingTurnsBecomeTwoSpeakersWithTheirTurns) {
    const auto samples = conversation(kTurns, 25);
    const DiarizationResult result = manager.runChunkedDiarization(samples);
    expectTurns(result, kTurns);
    // Ids are handed out in the order in which the voices first appear, beginning at 1.
    EXPECT_EQ(result.segments[0].speakerId, "1");
    EXPECT_EQ(result.segments[1].speakerId, "2");
    // The database and timings are attached in debug mode only.
    EXPECT_FALSE(result.speakerDatabase.has_value());
    EXPECT_FALSE(result.timings.has_value());
    EXPECT_EQ(manager.speakerManager()->speakerCount(), 2);

    // A second run on the same database matches the stored voices again.
    const DiarizationResult again = manager.runChunkedDiarization(samples, 16000, 100);
    ASSERT_EQ(again.segments.size(), kTurns.size());
    for (size_t i = 0; i < kTurns.size(); ++i) {
        EXPECT_EQ(again.segments[i].speakerId, result.segments[i].speakerId);
        EXPECT_NEAR(again.segments[i].startTimeSeconds, result.segments[i].startTimeSeconds + 100, 1e-3);
    }
    EXPECT_EQ(manager.speakerManager()->speakerCount(), 2);
    // The next id is still 3, so the second run neither added a speaker nor used up a number.
    EXPECT_EQ(manager.speakerManager()->nextSpeakerId(), 3);
}

TEST_F(DiarizerManagerTest, OverlapIsLeftOutOfMasksButCountsForBothSpeakers) {
    // Both voices together from 3 to 4.5 s: each speaker's segment covers the overlap.
    std::vector<float> samples(160000, 0.0f);
    // Each voice has 2.5 s to itself, 0.5-3.0 s and 4.5-7.0 s, and shares the 1.5 s between.
    testsupport::addVoice(samples, 150, 0.5, 4.5);
    testsupport::addVoice(samples, 300, 3.0, 7.0);
    const DiarizationResult result = manager.runChunkedDiarization(samples);
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 0.5, kFrame);
    EXPECT_NEAR(result.segments[0].endTimeSeconds, 4.5, kFrame);
    EXPECT_NEAR(result.segments[1].startTimeSeconds, 3.0, kFrame);
    EXPECT_NEAR(result.segments[1].endTimeSeconds, 7.0, kFrame);
    EXPECT_NE(result.segments[0].speakerId, result.segments[1].speakerId);
    // The embeddings come from the frames each voice has to itself, so they stay apart.
    EXPECT_GT(SpeakerUtilities::cosineDistance(result.segments[0].embedding, result.segments[1].embedding), 0.84f);
}

TEST_F(DiarizerManagerTest, EnrollmentEmbeddingOfAClipPointsAtItsVoice) {
    const auto samples = conversation(kTurns, 25);
    // Run for its effect on the database: it stores speakers 1 and 2, which the clips below are
    // matched against.
    manager.runChunkedDiarization(samples);
    struct Case {
        double pitch, seconds;
        const char* speaker;
    };
    // The clips are both shorter and longer than the ten-second chunk, so neither a short clip nor
    // a cut one may change the voice it points to.
    for (const Case& c : {Case{150, 2.5, "1"}, Case{300, 2.5, "2"}, Case{150, 30, "1"}, Case{300, 12, "2"}}) {
        SCOPED_TRACE(std::to_string(c.pitch) + " Hz, " + std::to_string(c.seconds) + " s");
        const std::vector<float> embedding = manager.extractEnrollmentEmbedding(testsupport::voice(c.pitch, c.seconds));
        ASSERT_EQ(embedding.size(), 256u);
        // The raw embedding is scaled to unit length before the lookup, so the distance does not
        // depend on its magnitude.
        const auto [id, distance] = manager.speakerManager()->findSpeaker(SpeakerMath::normalized(embedding));
        EXPECT_EQ(id.value_or("none"), c.speaker);
        EXPECT_LT(distance, 0.2f);
    }
    // Silence embeds to zeros, which no speaker matches.
    const auto silent = manager.extractEnrollmentEmbedding(std::vector<float>(32000, 0.0f));
    // A sum of squares can be compared with zero exactly, as it is zero only if the entries are.
    EXPECT_EQ(SpeakerMath::sumOfSquares(silent), 0.0f);
}

TEST_F(DiarizerManagerTest, ChunkingFollowsTheConfiguration) {
    struct Case {
        float duration, overlap;
        std::vector<double> chunkStarts; // chunk offsets; the voice starts again at each
    };
    // One voice from 0.5 to 24 s; segments break at chunk borders and overlapping chunks repeat time.
    std::vector<float> samples(25 * 16000, 0.0f);
    testsupport::addVoice(samples, 150, 0.5, 24.0);
    // Durations are rounded to whole seconds: 10.4 becomes 10 and 12.5 becomes 13. The step is
    // duration minus overlap, so 10 with an overlap of 2 starts chunks at 0, 8, 16 and 24.
    const Case cases[] = {{10.0f, 0.0f, {0, 10, 20}}, {10.4f, 0.0f, {0, 10, 20}}, {12.5f, 0.0f, {0, 13}},
                          {10.0f, 2.0f, {0, 8, 16, 24}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.duration) + "/" + std::to_string(c.overlap));
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        // A new manager for each configuration starts with an empty database, which is why the
        // voice is speaker 1 in every case.
        DiarizerManager chunked(config);
        chunked.initialize(signalModels());
        const auto result = chunked.runChunkedDiarization(samples);
        std::vector<double> expected = c.chunkStarts;
        // The first chunk opens with half a second of silence, so its segment starts with the
        // voice and not with the chunk.
        expected[0] = 0.5;
        // The last chunk of the overlapping case holds only silence after 24 s.
        if (c.overlap > 0) expected.pop_back();
        ASSERT_EQ(result.segments.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(result.segments[i].startTimeSeconds, expected[i], kFrame);
        for (const auto& s : result.segments) EXPECT_EQ(s.speakerId, "1");
    }
}

TEST_F(DiarizerManagerTest, DebugModeCarriesDatabaseAndTimings) {
    DiarizerConfig config;
    config.debugMode = true;
    DiarizerManager debug(config);
    DiarizerModels models = signalModels();
    // A made-up value that can be recognised later: it has to reach the timings unchanged.
    models.compilationDuration = 1.5;
    debug.initialize(models);
    // Empty audio still returns timings, with the compile time filled in and no time spent on
    // segmentation.
    const auto empty = debug.runChunkedDiarization({});
    ASSERT_TRUE(empty.timings.has_value());
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(empty.timings->modelCompilationSeconds, 1.5);
    EXPECT_EQ(empty.timings->segmentationSeconds, 0.0);
    EXPECT_LT(empty.timings->postProcessingSeconds, 0.01);

    const auto result = debug.runChunkedDiarization(conversation(kTurns, 25));
    ASSERT_TRUE(result.speakerDatabase.has_value());
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    // The attached database holds the same embeddings as the speaker manager after the run,
    // compared value by value.
    for (const auto& [id, embedding] : *result.speakerDatabase)
        EXPECT_EQ(embedding, debug.speakerManager()->getSpeaker(id)->currentEmbedding);
    EXPECT_GT(result.timings->segmentationSeconds, 0.0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds, 0.0);
    // The inference total covers segmentation, embedding and clustering. Compile time and
    // post-processing are reported but not included.
    EXPECT_DOUBLE_EQ(result.timings->totalInferenceSeconds, result.timings->segmentationSeconds +
                                                                 result.timings->embeddingExtractionSeconds +
                                                                 result.timings->speakerClusteringSeconds);
}

TEST_F(DiarizerManagerTest, UnusableInputAndConfigurationAreRefused) {
    const auto samples = conversation({{150, 0.5, 4.0}}, 5);
    auto withNaN = samples;
    // A single NaN among the 80000 samples is enough for the whole input to be refused.
    withNaN[1000] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(errorOf([&] { manager.runChunkedDiarization(samples, 8000); }), DiarizerError::Kind::invalidAudioData);
    EXPECT_EQ(errorOf([&] { manager.runChunkedDiarization(samples, 44100); }), DiarizerError::Kind::invalidAudioData);
    EXPECT_EQ(errorOf([&] { manager.runChunkedDiarization(withNaN); }), DiarizerError::Kind::invalidAudioData);

    struct Case {
        float duration, overlap;
        bool refused;
    };
    // The step must not be zero, or chunking would never advance. 10.4 and 9.6 both round to 10
    // and leave no step, and 0.2 rounds to a chunk of no length. An overlap above the duration
    // gives a negative step, which is not refused but yields no chunks.
    for (const Case& c : {Case{10, 10, true}, Case{10.4f, 9.6f, true}, Case{0.2f, 0, true},
                          Case{std::numeric_limits<float>::infinity(), 0, true}, Case{std::nanf(""), 0, true},
                          Case{10, 12, false}}) {
        SCOPED_TRACE(std::to_string(c.duration) + "/" + std::to_string(c.overlap));
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        DiarizerManager chunked(config);
        chunked.initialize(signalModels());
        if (c.refused) {
            EXPECT_EQ(errorOf([&] { chunked.runChunkedDiarization(samples); }), DiarizerError::Kind::processingFailed);
        } else {
            EXPECT_TRUE(chunked.runChunkedDiarization(samples).segments.empty()); // negative step: no chunk
        }
    }

    // Audio checks are forwarded unchanged.
    EXPECT_FALSE(manager.validateAudio(withNaN).isValid);
    EXPECT_TRUE(manager.validateAudio(samples).isValid);
    EXPECT_FALSE(manager.validateEmbedding(std::vector<float>(256, 0.0f)));
}

TEST_F(DiarizerManagerTest, CleanupAndReinitialiseKeepTheDatabase) {
    const auto samples = conversation(kTurns, 25);
    const auto first = manager.runChunkedDiarization(samples);
    // Cleanup drops the models but not the speakers. Both calls below are refused until initialize
    // is called again, after which the first voice gets its earlier id back.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(errorOf([&] { manager.runChunkedDiarization(samples); }), DiarizerError::Kind::notInitialized);
    EXPECT_EQ(errorOf([&] { manager.extractEnrollmentEmbedding(samples); }), DiarizerError::Kind::notInitialized);
    manager.initialize(signalModels());
    EXPECT_TRUE(manager.isAvailable());
    const auto second = manager.runChunkedDiarization(samples);
    ASSERT_EQ(second.segments.size(), first.segments.size());
    EXPECT_EQ(second.segments[0].speakerId, first.segments[0].speakerId);

    DiarizerManager fresh;
    EXPECT_EQ(errorOf([&] { fresh.extractEnrollmentEmbedding(samples); }), DiarizerError::Kind::notInitialized);
    // Even empty audio is refused on a manager that was never initialised, so the check for models
    // comes before the one for input.
    EXPECT_EQ(errorOf([&] { fresh.runChunkedDiarization({}); }), DiarizerError::Kind::notInitialized);
}

TEST_F(DiarizerManagerTest, KnownSpeakersAreSeededAndKeptOnConflict) {
    const auto a = manager.extractEnrollmentEmbedding(testsupport::voice(150, 3));
    Speaker alice("alice", "Alice", a, 3);
    // Same id but another name and voice, to show that the entry seeded first is kept and the
    // later one is skipped with a message.
    Speaker clash("alice", "Other", manager.extractEnrollmentEmbedding(testsupport::voice(300, 3)), 3);
    testsupport::ScopedLogSink sink;
    manager.initializeKnownSpeakers({alice, clash});
    EXPECT_EQ(manager.speakerManager()->getSpeaker("alice")->name, "Alice");
    EXPECT_TRUE(sink->contains("Speaker alice is already initialized. Skipping new speaker."));
    const auto result = manager.runChunkedDiarization(conversation(kTurns, 25));
    EXPECT_EQ(result.segments[0].speakerId, "alice");
    // The unknown voice gets number 1: known speakers do not use up the numbers given to new ones.
    EXPECT_EQ(result.segments[1].speakerId, "1");
}

TEST_F(DiarizerManagerTest, ClipEmbeddingsRunWhileALongDiarizationRuns) {
    std::vector<Turn> turns;
    for (int chunk = 0; chunk < 12; ++chunk) {
        // Two turns per ten-second chunk, 24 in all, give a run long enough for clips to be
        // embedded beside it.
        turns.push_back({150, chunk * 10 + 0.5, chunk * 10 + 4.0});
        turns.push_back({300, chunk * 10 + 5.0, chunk * 10 + 9.0});
    }
    const auto samples = conversation(turns, 120);
    const auto clip = testsupport::voice(300, 3);
    // Computed before the thread starts, as the reference that embeddings made during the run must
    // equal exactly.
    const auto expected = manager.extractEnrollmentEmbedding(clip);

    std::atomic<bool> done{false};
    DiarizationResult result;
    std::thread run([&] {
        result = manager.runChunkedDiarization(samples);
        // Set after the result is stored. The main thread reads the result only after join, so the
        // flag just ends the loops.
        done = true;
    });
    while (manager.speakerManager()->speakerCount() == 0 && !done) std::this_thread::yield();
    int duringRun = 0;
    while (!done) {
        EXPECT_EQ(manager.extractEnrollmentEmbedding(clip), expected);
        // Checked again after the embedding, so that only those that finished while the run was
        // still going are counted.
        if (!done) ++duringRun;
    }
    run.join();
    EXPECT_GT(duringRun, 0) << "no clip embedding finished while the diarization ran";
    EXPECT_EQ(result.segments.size(), turns.size());
    // The clip embeddings leave no trace in the database: it holds just the two voices of the
    // conversation.
    EXPECT_EQ(manager.speakerManager()->speakerCount(), 2);
}
