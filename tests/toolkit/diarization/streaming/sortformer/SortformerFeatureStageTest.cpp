/*
 * Tests the stage that buffers 16 kHz audio, turns it into 128-band feature frames and hands them
 * out as overlapping chunks, and the loader that does the same for a whole recording. Calls follow
 * a round: append audio, extract up to the next chunk's target, take the chunk. Extraction
 * consumes audio and taking a chunk consumes frames, so the tests check what stays buffered as
 * well as what comes out.
 */
#include <numeric>

#include <gtest/gtest.h>

#include "tests/toolkit/diarization/streaming/StreamingVoices.h"
#include "toolkit/diarization/streaming/sortformer/SortformerError.h"
#include "toolkit/diarization/streaming/sortformer/SortformerFeatureStage.h"

using namespace sonexa;

namespace {

std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    // A sawtooth with a period of 1000 samples: neighbours differ, so a cut that is one sample off
    // shows.
    for (std::size_t i = 0; i < count; ++i) samples[i] = float(i % 1000) / 1000.0f - 0.5f;
    return samples;
}

} // namespace

TEST(SortformerFeatureStageTest, FeaturesWaitForTheFirstChunksAudio) {
    SortformerFeatureStage stage(SortformerConfig::defaultConfig());
    stage.appendAudio(ramp(399));
    stage.extractFeatures(stage.nextChunkTarget());
    EXPECT_EQ(stage.featureFrames(), 0);

    SortformerFeatureStage almost(SortformerConfig::defaultConfig());
    almost.appendAudio(ramp(16879));
    almost.extractFeatures(almost.nextChunkTarget());
    EXPECT_EQ(almost.featureFrames(), 0);
    // 107 frames are already counted, more than the 104 a first chunk takes, yet none is
    // extracted: the gate is the sample count, one short of 400 + 103 x 160.
    EXPECT_EQ(almost.framesAvailableFromAudio(), 107);

    // 400 + 103 x 160 samples give all (16880 + 112) / 160 + 1 frames at once.
    const auto audio = ramp(16880);
    SortformerFeatureStage ready(SortformerConfig::defaultConfig());
    ready.appendAudio(audio);
    ready.extractFeatures(ready.nextChunkTarget());
    EXPECT_EQ(ready.featureFrames(), 107);
    // Samples up to 16847 are dropped, the last of them remembered on its own, and 16880 - 16848 =
    // 32 stay for the next call.
    EXPECT_EQ(ready.audioBuffer().size(), 32u);
    EXPECT_EQ(ready.lastAudioSample(), audio[16847]);
    EXPECT_EQ(ready.audioBuffer().front(), audio[16848]);
}

TEST(SortformerFeatureStageTest, ChunksCarryTheirContexts) {
    SortformerFeatureStage stage(SortformerConfig::defaultConfig());
    stage.appendAudio(ramp(16300));
    stage.extractFeatures(100);
    // 100 frames need 400 + 99 x 160 = 16240 samples; with 16300 there, everything available is
    // converted, (16300 + 112) / 160 + 1 = 103 frames, one short of a chunk.
    EXPECT_EQ(stage.featureFrames(), 103);
    EXPECT_FALSE(stage.nextChunkFeatures());

    // Fewer than a window's samples are never analysed; a window's worth gives the missing frame.
    stage.appendAudio(ramp(160));
    stage.extractFeatures(104);
    EXPECT_EQ(stage.featureFrames(), 103);
    stage.appendAudio(ramp(240));
    stage.extractFeatures(104);
    ASSERT_GE(stage.featureFrames(), 104);
    // Copied beforehand, because taking a chunk trims the buffer.
    const auto all = stage.featureBuffer();
    const auto first = stage.nextChunkFeatures();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frameCount, 104);
    EXPECT_EQ(first->features, std::vector<float>(all.begin(), all.begin() + 104 * 128));
    EXPECT_EQ(stage.startFeat(), 8);
    // Of the chunk's own 48 frames the last 8 stay as left context for the next one, so 40 leave
    // the buffer.
    EXPECT_EQ(stage.featureFrames(), std::int64_t(all.size() / 128) - 40);

    // The next chunk needs 112 frames: its left context, its own 48 and 56 of look-ahead.
    EXPECT_EQ(stage.nextChunkTarget(), 112);
    while (stage.featureFrames() < 112) {
        EXPECT_FALSE(stage.nextChunkFeatures());
        stage.appendAudio(ramp(1600));
        stage.extractFeatures(stage.nextChunkTarget());
    }
    const auto second = stage.nextChunkFeatures();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frameCount, 112);
    EXPECT_EQ(stage.startFeat(), 8);
}

TEST(SortformerFeatureStageTest, FinalizationPadding) {
    SortformerFeatureStage stage(SortformerConfig::defaultConfig());
    // Empty buffers: the first chunk of 6 frames with its look-ahead needs 16880 samples.
    EXPECT_EQ(stage.finalizationPadding(6, 0), 16880);
    stage.appendAudio(ramp(16000));
    EXPECT_EQ(stage.finalizationPadding(6, 0), 880);
    stage.appendAudio(ramp(880));
    // The buffered audio already yields the missing frames.
    EXPECT_EQ(stage.finalizationPadding(6, 0), 0);
    EXPECT_EQ(stage.finalizationPadding(3, 6), 0);
    try {
        // Scaling this count up to feature frames cannot fit in 64 bits; it has to raise an error,
        // not wrap.
        stage.finalizationPadding(std::numeric_limits<std::int64_t>::max(), 0);
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::invalidState);
        EXPECT_EQ(error.payload(), "Finalization remaining-frame expansion overflowed for 9223372036854775807 frames.");
    }
}

TEST(SortformerFeatureStageTest, WholeRecordingLoader) {
    const auto audio = streamingtest::voices({{300, 10.0}}, 16000);
    SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), audio);
    EXPECT_EQ(loader.featLength, 1001);
    // 19 x 48 + 56 = 968 frames fit into 1001; a twentieth chunk would need 1016.
    EXPECT_EQ(loader.numChunks, 19);
    std::int64_t chunks = 0;
    while (auto chunk = loader.next()) {
        EXPECT_EQ(chunk->leftContext, chunks == 0 ? 0 : 8);
        EXPECT_EQ(chunk->rightContext, 56);
        EXPECT_EQ(chunk->frameCount, chunk->leftContext + 48 + 56);
        EXPECT_EQ(chunk->features.size(), std::size_t(chunk->frameCount * 128));
        ++chunks;
    }
    EXPECT_EQ(chunks, 19);

    SortformerFeatureLoader shortLoader(SortformerConfig::defaultConfig(), std::vector<float>(100 * 160, 0.1f));
    EXPECT_EQ(shortLoader.numChunks, 0);
    EXPECT_FALSE(shortLoader.next());
}
