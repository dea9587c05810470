#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/audio/WavWriter.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/diarization/streaming/StreamingVoices.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/streaming/sortformer/SortformerDiarizer.h"
#include "toolkit/diarization/streaming/sortformer/SortformerError.h"

namespace fs = std::filesystem;
using namespace sonexa;
using streamingtest::voices;

namespace {

const fs::path kModel = testsupport::testModelsDir() / "diarization-streaming" / "Sortformer_v2.1.mlmodelc";

// Voices of the generated model: 150 Hz lands in slot 0, 1000 Hz in slot 2.
constexpr double low = 150, high = 1000;

std::unique_ptr<SortformerDiarizer> readyDiarizer() {
    auto diarizer = std::make_unique<SortformerDiarizer>();
    diarizer->initializeWithModels(SortformerModels(SortformerConfig::defaultConfig(), platform::MLModel::load(kModel), 0));
    return diarizer;
}

struct Range {
    std::int64_t start, end;
};

// Every segment of a slot, finalized and tentative, in order.
std::vector<Range> segmentsOf(const DiarizerTimeline& timeline, std::int64_t slot) {
    std::vector<Range> out;
    const auto speakers = timeline.speakers();
    auto it = speakers.find(slot);
    if (it == speakers.end()) return out;
    for (const auto& s : it->second->finalizedSegments()) out.push_back({s.startFrame, s.endFrame});
    for (const auto& s : it->second->tentativeSegments()) out.push_back({s.startFrame, s.endFrame});
    return out;
}

// Turns of 0.4 s silence, 1.6 s low voice, 1.6 s high voice, 1.2 s low voice, 0.4 s silence: in
// 80-ms frames, low speaks [5, 25) and [45, 60), high [25, 45).
const std::vector<streamingtest::Turn> kConversation{{0, 0.4}, {low, 1.6}, {high, 1.6}, {low, 1.2}, {0, 0.4}};

void expectConversation(const DiarizerTimeline& timeline, std::int64_t tolerance) {
    const auto lows = segmentsOf(timeline, 0);
    const auto highs = segmentsOf(timeline, 2);
    ASSERT_EQ(lows.size(), 2u);
    ASSERT_EQ(highs.size(), 1u);
    EXPECT_NEAR(lows[0].start, 5, tolerance);
    EXPECT_NEAR(lows[0].end, 25, tolerance);
    EXPECT_NEAR(highs[0].start, 25, tolerance);
    EXPECT_NEAR(highs[0].end, 45, tolerance);
    EXPECT_NEAR(lows[1].start, 45, tolerance);
    EXPECT_NEAR(lows[1].end, 60, tolerance);
    EXPECT_TRUE(segmentsOf(timeline, 1).empty());
    EXPECT_TRUE(segmentsOf(timeline, 3).empty());
}

} // namespace

TEST(SortformerDiarizerTest, UninitializedDiarizerOnlyBuffers) {
    SortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    // A frame is 8 mel hops of 160 samples at 16 kHz, 0.08 s reckoned in single precision as the
    // timeline's frames are: the float nearest 0.08 lies just below it, so the rate lies just above 12.5.
    const float frameSeconds = 8.0f * 160.0f / 16000.0f;
    EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 1.0 / double(frameSeconds));
    EXPECT_NE(*diarizer.modelFrameHz(), 12.5);
    diarizer.addAudio(std::vector<float>(20000, 0.1f));
    try {
        diarizer.process();
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::notInitialized);
    }
    EXPECT_THROW(diarizer.finalize(), SortformerError);
    EXPECT_THROW(diarizer.processComplete(std::vector<float>(100), std::nullopt, std::nullopt, true), SortformerError);
    EXPECT_THROW(diarizer.initialize(testsupport::testModelsDir() / "absent.mlpackage"), std::exception);
    EXPECT_FALSE(diarizer.isAvailable());
}

TEST(SortformerDiarizerTest, FirstChunkNeedsItsLookAhead) {
    auto diarizer = readyDiarizer();
    EXPECT_FALSE(diarizer->process());
    const auto audio = voices({{low, 2.0}}, 16000);
    EXPECT_FALSE(diarizer->processSamples(std::span(audio).first(16879), 16000.0));

    diarizer->reset();
    const auto update = diarizer->processSamples(std::span(audio).first(16880));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
    EXPECT_EQ(diarizer->state().fifoLength, 6);
    // The voice is in slot 0 from the first frame on.
    ASSERT_EQ(update->tentativeSegments.size(), 1u);
    EXPECT_EQ(update->tentativeSegments[0].speakerIndex, 0);
    EXPECT_EQ(update->tentativeSegments[0].startFrame, 0);
    EXPECT_EQ(update->tentativeSegments[0].endFrame, 13);

    // finalize confirms at most one chunk of the held-back frames and closes the timeline.
    const auto last = diarizer->finalize();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->startFrame, 6);
    EXPECT_EQ(last->finalizedFrameCount, 6);
    EXPECT_EQ(last->tentativeFrameCount, 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 12);
    const auto timeline = diarizer->timeline();
    EXPECT_EQ(timeline->numFinalizedFrames(), 12);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    EXPECT_FALSE(timeline->speakers().at(0)->finalizedSegments().empty());

    // Nothing held back and nothing ready: finalize emits nothing.
    diarizer->reset();
    EXPECT_FALSE(diarizer->finalize());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

TEST(SortformerDiarizerTest, OtherRatesAreConverted) {
    auto diarizer = readyDiarizer();
    // One second at 48 kHz is 16000 samples at the model's rate: short of the first chunk.
    EXPECT_FALSE(diarizer->processSamples(voices({{low, 1.0}}, 48000), 48000.0));
    diarizer->reset();
    EXPECT_TRUE(diarizer->processSamples(voices({{low, 3.0}}, 16000)));
}

TEST(SortformerDiarizerTest, StreamsTwoVoicesIntoTwoSlots) {
    auto diarizer = readyDiarizer();
    const auto audio = voices(kConversation, 16000);
    std::int64_t expectedStart = 0;
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        const auto piece = std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at));
        if (auto update = diarizer->processSamples(piece)) {
            EXPECT_EQ(update->chunkResult.startFrame, expectedStart);
            expectedStart += update->chunkResult.finalizedFrameCount;
        }
    }
    diarizer->finalize();
    expectConversation(*diarizer->timeline(), 2);
    // The cache and FIFO were fed back: the state holds every frame once.
    const auto state = diarizer->state();
    EXPECT_EQ(state.fifoLength + state.spkcacheLength, diarizer->numFramesProcessed());

    // Resetting drops the speakers.
    diarizer->reset();
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
    EXPECT_EQ(diarizer->state().fifoLength, 0);
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
    EXPECT_THROW(diarizer->process(), SortformerError);
}

TEST(SortformerDiarizerTest, WholeRecordings) {
    auto diarizer = readyDiarizer();
    const auto audio = voices(kConversation, 16000);
    const auto timeline = diarizer->processComplete(audio, std::nullopt, std::nullopt, true);
    EXPECT_EQ(timeline, diarizer->timeline());
    expectConversation(*timeline, 1);

    std::vector<std::array<std::int64_t, 3>> calls;
    const auto tenSeconds = voices({{low, 10.0}}, 16000);
    diarizer->processComplete(tenSeconds, std::nullopt, false, true, [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
        calls.push_back({done, total, chunks});
    });
    ASSERT_EQ(calls.size(), 19u);
    for (std::size_t n = 1; n <= calls.size(); ++n)
        EXPECT_EQ(calls[n - 1], (std::array<std::int64_t, 3>{std::int64_t(7680 * n), 160000, std::int64_t(n)}));

    // Too short for one chunk: an empty timeline.
    diarizer->processComplete(std::vector<float>(16000, 0.2f), std::nullopt, false, true);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_FALSE(diarizer->timeline()->hasSegments());

    // A file at another rate is converted first.
    testsupport::TempDir dir;
    const auto at48k = voices(kConversation, 48000);
    platform::WavWriter::writeFile(dir / "talk.wav", at48k.data(), at48k.size(), 48000, 1);
    expectConversation(*diarizer->processCompleteFile(dir / "talk.wav", false, true), 2);
}

TEST(SortformerDiarizerTest, WholeRecordingKeepsSpeakersOnlyOnAFreshStream) {
    auto diarizer = readyDiarizer();
    diarizer->timeline()->addSpeaker("Ann", 3);
    diarizer->processComplete(voices({{low, 3.0}}, 16000), std::nullopt, std::nullopt, true);
    EXPECT_EQ(diarizer->timeline()->speakers().at(3)->name(), "Ann");

    diarizer->processSamples(voices({{low, 2.0}}, 16000));
    diarizer->processComplete(voices({{low, 3.0}}, 16000), std::nullopt, std::nullopt, true);
    EXPECT_FALSE(diarizer->timeline()->speakers().count(3));
}

TEST(SortformerDiarizerTest, EnrollmentNamesTheVoicesSlot) {
    testsupport::ScopedLogSink log;
    auto diarizer = readyDiarizer();

    EXPECT_FALSE(SortformerDiarizer().enrollSpeaker({}, std::nullopt, std::nullopt, false));
    EXPECT_TRUE(log->contains("Failed to enroll speaker (no name) because no speech detected"));

    // A one-second clip is too short, and leaves nothing behind for the next stream.
    EXPECT_FALSE(diarizer->enrollSpeaker(voices({{low, 1.0}}, 16000), std::nullopt, "Ann", false));
    EXPECT_TRUE(log->contains("Failed to enroll speaker named 'Ann': not enough audio was provided. "
                              "Please provide at least 1.04 seconds of speech."));
    EXPECT_FALSE(diarizer->processSamples(voices({{low, 1.0}}, 16000)));
    diarizer->reset();

    const auto ann = diarizer->enrollSpeaker(voices({{low, 2.0}}, 16000), std::nullopt, "Ann", false);
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->index(), 0);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_TRUE(log->contains("Enrolled speaker named 'Ann' with 32000 samples (2.0s), spkcache=0, fifo="));
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_GT(diarizer->state().fifoLength, 0);

    // A second name for the same voice is refused unless overwriting is allowed.
    EXPECT_FALSE(diarizer->enrollSpeaker(voices({{low, 2.0}}, 16000), std::nullopt, "Bob", false));
    EXPECT_TRUE(log->contains("Failed to enroll speaker named 'Bob': diarizer matched existing speaker 'Ann' at index 0 "
                              "and overwritingAssignedSpeakerName=false"));
    EXPECT_EQ(ann->name(), "Ann");

    // The stream that follows starts at frame 0 and reports the voice under its name.
    const auto audio = voices(kConversation, 16000);
    bool first = true;
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        auto update = diarizer->processSamples(std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
        if (update && first) {
            EXPECT_EQ(update->chunkResult.startFrame, 0);
            first = false;
        }
    }
    diarizer->finalize();
    const auto speakers = diarizer->timeline()->speakers();
    EXPECT_EQ(speakers.at(0)->displayName(), "Ann");
    EXPECT_EQ(speakers.at(0)->finalizedSegments().size(), 2u);
    EXPECT_EQ(speakers.at(2)->displayName(), "Speaker 2");

    const auto bob = diarizer->enrollSpeaker(voices({{low, 2.0}}, 16000), std::nullopt, "Bob", true);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob, speakers.at(0));
    EXPECT_EQ(bob->name(), "Bob");
    EXPECT_TRUE(log->contains("Newly-enrolled speaker named 'Bob' will overwrite the old one named Ann at index 0"));
    EXPECT_TRUE(log->contains("Trying to enroll a speaker while timeline has segments; timeline will be reset"));
    // Speakers that only the clip produced are dropped; known ones stay.
    EXPECT_EQ(diarizer->timeline()->speakers().size(), 2u);
}
