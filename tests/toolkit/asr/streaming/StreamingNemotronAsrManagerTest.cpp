// The Nemotron engine over the generated 1120 ms and 560 ms models.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StreamingModels.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/streaming/StreamingNemotronAsrManager.h"
#include "toolkit/shared/ml/ASRError.h"

using namespace sonexa;

namespace {

// The generated preprocessor's band b listens at 100 (b + 1) Hz: 1000 Hz is band 9, token 9 ("w9").
std::vector<float> word(std::size_t samples, double hz = 1000.0) { return streamingtest::tone(hz, samples); }

// Returns an empty string when nothing was thrown, so a comparison with an expected message also
// fails if the call succeeds. Exceptions not derived from std::exception pass through.
std::string errorMessage(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

class StreamingNemotronAsrManagerTest : public ::testing::Test {
protected:
    // GoogleTest creates a new fixture for each test, so every test here starts with a freshly
    // loaded engine and no state from the one before.
    void SetUp() override { engine.loadModels(streamingtest::nemotronFolder("1120ms")); }
    void push(const std::vector<float>& samples) { engine.appendAudio(streamingtest::buffer(samples)); }

    StreamingNemotronAsrManager engine;
};

} // namespace

// A chunk is 112 mel frames of 160 samples, 17920 in total. Chunks follow each other without
// overlap, and nothing runs until a whole one is buffered.
TEST_F(StreamingNemotronAsrManagerTest, ConsecutiveChunksOfTheMetadataLength) {
    EXPECT_EQ(engine.config().chunkSamples(), 17920);
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (1120ms)");
    // One sample short of a chunk, so the count must stay at zero. The next push brings the total
    // to 17919 + 17921 = 35840, exactly two chunks with no remainder.
    push(std::vector<float>(17919, 0.0f));
    engine.processBufferedAudio();
    EXPECT_EQ(engine.processedChunks(), 0);
    push(std::vector<float>(17921, 0.0f));
    engine.processBufferedAudio();
    EXPECT_EQ(engine.processedChunks(), 2);
    EXPECT_EQ(engine.bufferedSampleCount(), 0);
    // The cache length reads 2 after two chunks and 0 after a reset, so it shows whether the
    // second chunk received the first one's caches.
    EXPECT_EQ(streamingtest::firstValue(*engine.cacheLen()), 2) << "the encoder caches carry from chunk to chunk";
}

// The last token and the decoder state cross the chunk border; without them the tone would be
// recognised again in the second chunk and give "w9 w9".
TEST_F(StreamingNemotronAsrManagerTest, AToneIsOneWordAcrossChunks) {
    std::vector<std::string> partials;
    engine.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    push(word(17920 * 2));
    engine.processBufferedAudio();
    EXPECT_EQ(engine.getPartialTranscript(), "w9");
    EXPECT_EQ(partials, std::vector<std::string>{"w9"}) << "a chunk without new tokens calls nothing";
    // 2000 Hz is band 2000 / 100 - 1 = 19, so the text gains "w19". The chunk is still buffered
    // when finish is called, and finish has to process it before returning the text.
    push(word(17920, 2000.0));
    EXPECT_EQ(engine.finish(), "w9 w19");
    // The first finish handed out the text and cleared it, so a second call with no new audio
    // returns an empty string.
    EXPECT_EQ(engine.finish(), "");
    EXPECT_EQ(engine.lastToken(), 19) << "finish keeps the decoder state";
}

// The input is 17920 silent samples and 22920 of tone, 40840 together: two full chunks and a
// remainder of 5000. Finish must run the full chunks and then the remainder as a third, leaving
// the buffer empty.
TEST_F(StreamingNemotronAsrManagerTest, FinishRecognisesEveryBufferedChunk) {
    std::vector<float> samples(17920, 0.0f);
    const auto late = word(17920 + 5000);
    samples.insert(samples.end(), late.begin(), late.end());
    push(samples);
    EXPECT_EQ(engine.finish(), "w9") << "the word after the first chunk was dropped";
    EXPECT_EQ(engine.processedChunks(), 3);
    EXPECT_EQ(engine.bufferedSampleCount(), 0);
}

// Runs the preprocessor separately to get reference mel values, then checks where buildEncoderMel
// puts them, first without a cache and then with the one the engine kept.
TEST_F(StreamingNemotronAsrManagerTest, CarriesTheLastNineMelFramesIntoTheNextEncoderInput) {
    const auto chunk = word(17920);
    const auto preprocessor = platform::MLModel::load(streamingtest::nemotronFolder("1120ms") / "preprocessor.mlmodelc");
    auto audio = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1, 17920}, platform::MLMultiArrayDataType::float32);
    std::copy(chunk.begin(), chunk.end(), audio->data<float>());
    auto length = std::make_shared<platform::MLMultiArray>(std::vector<std::int64_t>{1}, platform::MLMultiArrayDataType::int32);
    // The length input tells the model how many samples are valid; here the whole chunk is.
    length->setValue(0, 17920);
    const auto mel = preprocessor->prediction(platform::MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<platform::MLMultiArray>>{{"audio", audio}, {"audio_length", length}}))
                         ->featureValue("mel")->multiArrayValue();
    // Batch, mel bands and frames: 17920 / 160 = 112 frames.
    ASSERT_EQ(mel->shape(), (std::vector<std::int64_t>{1, 128, 112}));

    const auto config = engine.config();
    const auto first = StreamingNemotronAsrManager::buildEncoderMel(nullptr, *mel, config);
    // The encoder takes 9 frames of history in front of the 112 new ones, 121 in total.
    ASSERT_EQ(first->shape(), (std::vector<std::int64_t>{1, 128, 121}));
    // With no cache the history is zero, so the first chunk has the same shape as later ones.
    for (std::int64_t p = 0; p < 9; ++p) EXPECT_EQ(first->value({0, 9, p}), 0.0) << p;
    EXPECT_FLOAT_EQ(first->value({0, 9, 9}), mel->value({0, 9, 0}));
    // New frames are shifted by 9: encoder frame 120 is mel frame 120 - 9 = 111, the last one.
    EXPECT_FLOAT_EQ(first->value({0, 9, 120}), mel->value({0, 9, 111}));

    push(chunk);
    engine.processBufferedAudio();
    const auto carried = engine.melCache();
    ASSERT_TRUE(carried);
    ASSERT_EQ(carried->shape(), (std::vector<std::int64_t>{1, 128, 9}));
    const auto second = StreamingNemotronAsrManager::buildEncoderMel(carried.get(), *mel, config);
    // The history must be the end of the previous chunk: 112 - 9 = 103, so positions 0 to 8 hold
    // mel frames 103 to 111. The lowest band, the tone's band and the highest band are sampled.
    for (std::int64_t b : {0, 9, 127})
        for (std::int64_t p = 0; p < 9; ++p) EXPECT_FLOAT_EQ(second->value({0, b, p}), mel->value({0, b, 103 + p}));

    // Reset drops the mel history, returns the encoder cache length to zero and sets the last
    // token back to 1024, the blank index, so the next audio is treated as a new stream.
    engine.reset();
    EXPECT_EQ(engine.melCache(), nullptr);
    EXPECT_EQ(streamingtest::firstValue(*engine.cacheLen()), 0);
    EXPECT_EQ(engine.lastToken(), 1024);
}

// Without a limit on symbols per frame, a joint that keeps emitting would hold the decoding loop
// on the first frame forever.
TEST_F(StreamingNemotronAsrManagerTest, AJointThatNeverChoosesBlankGivesTenTokensPerFrame) {
    testsupport::TempDir dir;
    const auto folder = streamingtest::linkedFolder(dir / "stutter", streamingtest::nemotronFolder("1120ms"),
                                                    {{"joint.mlmodelc", streamingtest::kStutterJoint}});
    StreamingNemotronAsrManager stutter;
    stutter.loadModels(folder);
    stutter.appendAudio(streamingtest::buffer(std::vector<float>(17920, 0.0f)));
    stutter.processBufferedAudio();
    // The expected 14 x 10 = 140 tokens show both that the limit applies and that decoding moves
    // on to the next frame after reaching it.
    EXPECT_EQ(stutter.accumulatedTokenIds().size(), 14u * 10u) << "14 encoder frames of 10 symbols";
}

// State is committed only after the whole chunk has succeeded. The encoder has already run when
// the joint fails, so its new caches must be discarded too.
TEST_F(StreamingNemotronAsrManagerTest, AFailedChunkKeepsNothingAndIsRunAgain) {
    testsupport::TempDir dir;
    // A joint with the other family's input names fails after the prediction network ran.
    const auto folder = streamingtest::linkedFolder(dir / "broken", streamingtest::nemotronFolder("1120ms"),
                                                    {{"joint.mlmodelc", streamingtest::kEouFolder / "joint_decision.mlmodelc"}});
    StreamingNemotronAsrManager broken;
    broken.loadModels(folder);
    broken.appendAudio(streamingtest::buffer(word(17920)));
    EXPECT_ANY_THROW(broken.processBufferedAudio());
    // The samples stay buffered, so a later call can run the same chunk again from unchanged
    // caches and tokens without losing or repeating audio.
    EXPECT_EQ(broken.bufferedSampleCount(), 17920);
    EXPECT_TRUE(broken.accumulatedTokenIds().empty());
    EXPECT_EQ(broken.melCache(), nullptr);
    EXPECT_EQ(streamingtest::firstValue(*broken.cacheLen()), 0) << "the failed chunk advanced the encoder caches";
    EXPECT_EQ(broken.processedChunks(), 0);
}

// Four mel frames make a chunk of 4 x 160 = 640 samples, and 4 + 9 frames of history give the
// total of 13. The chunk counts as processed although it yields no tokens and no callback.
TEST_F(StreamingNemotronAsrManagerTest, AnEncoderWithoutFramesEmitsNothing) {
    testsupport::TempDir dir;
    // The linked metadata is left out first, so that the next statement creates a new file in the
    // temporary folder instead of writing through the link.
    const auto folder = streamingtest::linkedFolder(dir / "short", streamingtest::nemotronFolder("1120ms"),
                                                    {{"metadata.json", std::nullopt}});
    testsupport::writeFile(folder / "metadata.json", R"({"chunk_mel_frames": 4, "total_mel_frames": 13, "chunk_ms": 40})");
    StreamingNemotronAsrManager tiny;
    tiny.loadModels(folder);
    bool called = false;
    tiny.setPartialCallback([&](const std::string&) { called = true; });
    tiny.appendAudio(streamingtest::buffer(word(640)));
    tiny.processBufferedAudio();
    EXPECT_EQ(tiny.processedChunks(), 1);
    EXPECT_TRUE(tiny.accumulatedTokenIds().empty());
    EXPECT_FALSE(called);
    EXPECT_EQ(tiny.lastToken(), 1024);
}

// Geometry comes from the metadata, not from the folder: the 560 ms models without it are taken as
// 1120 ms, or 17920 samples. With it the chunk is 56 x 160 = 8960.
TEST_F(StreamingNemotronAsrManagerTest, FolderWithoutMetadataKeepsTheDefaultGeometry) {
    testsupport::TempDir dir;
    const auto folder = streamingtest::linkedFolder(dir / "plain", streamingtest::nemotronFolder("560ms"),
                                                    {{"metadata.json", std::nullopt}});
    StreamingNemotronAsrManager plain;
    plain.loadModels(folder);
    EXPECT_EQ(plain.config().chunkSamples(), 17920);

    StreamingNemotronAsrManager short560;
    short560.loadModels(streamingtest::nemotronFolder("560ms"));
    EXPECT_EQ(short560.config().chunkSamples(), 8960);
    EXPECT_EQ(short560.displayName(), "Nemotron 0.6B (560ms)");
}

// Numbers may also be written as strings, unknown keys are ignored, and missing keys keep the
// defaults.
TEST(NemotronStreamingConfigTest, ReadsKnownKeysAndKeepsDefaultsForTheRest) {
    const auto config = NemotronStreamingConfig::fromJSON(
        nlohmann::json::parse(R"({"chunk_mel_frames": 56, "chunk_ms": 560, "mel_features": "128", "extra": 1,
                                  "cache_time_shape": [1, "24"], "cache_channel_shape": [1, 2, 3]})"));
    EXPECT_EQ(config.chunkSamples(), 8960);
    EXPECT_EQ(config.chunkMs, 560);
    EXPECT_EQ(config.melFeatures, 128);
    EXPECT_EQ(config.totalMelFrames, 121);
    EXPECT_EQ(config.blankIdx, 1024);
    // A short array overrides the default shape from the front: [1, "24"] replaces the first two
    // dimensions, and 1024 and 8 remain.
    EXPECT_EQ(config.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(config.cacheChannelShape, (std::vector<std::int64_t>{1, 2, 3}));
}

// Parsable JSON is still refused if its top level is not an object or its values are unusable: a
// zero chunk, a negative dimension, a history of 200 frames against the default total of 121, or
// 4294967296, which is 2^32 and does not fit 32 bits.
TEST(NemotronStreamingConfigTest, RefusesWhatIsNotAnObjectOrNoGeometry) {
    for (const char* text : {"[1, 2]", "5", R"({"chunk_mel_frames": 0})", R"({"pre_encode_cache": 200})",
                             R"({"cache_channel_shape": [1, -24]})", R"({"blank_idx": 4294967296})"})
        EXPECT_EQ(errorMessage([&] { NemotronStreamingConfig::fromJSON(nlohmann::json::parse(text)); }),
                  "ASR processing failed: Invalid metadata.json format")
            << text;
    testsupport::TempDir dir;
    // For a file that is missing or is not JSON, the test requires an exception but does not fix
    // its type or message.
    EXPECT_ANY_THROW(NemotronStreamingConfig::fromFile(dir / "missing.json"));
    testsupport::writeFile(dir / "broken.json", "{");
    EXPECT_ANY_THROW(NemotronStreamingConfig::fromFile(dir / "broken.json"));
}

// Audio may be appended before the models are loaded and is kept, and the partial transcript is
// simply empty. Recognition itself must report that the engine is not initialized.
TEST(StreamingNemotronUnloadedTest, NeedsModelsAndTokenizer) {
    StreamingNemotronAsrManager engine;
    EXPECT_EQ(engine.getPartialTranscript(), "");
    for (const auto& run : std::vector<std::function<void()>>{[&] { engine.finish(); }, [&] { engine.processBufferedAudio(); }})
        EXPECT_EQ(errorMessage(run), ASRError::notInitialized().what());
    engine.appendAudio(streamingtest::buffer(std::vector<float>(100, 0.0f)));
    EXPECT_EQ(engine.bufferedSampleCount(), 100);
}

TEST(StreamingNemotronDownloadTest, WithoutAChunkSizeTheLongVariantIsFetched) {
    streamingtest::RepositoryFixture repository;
    // FAIL returns from the test here, before an engine can try to download without the local
    // server.
    if (!repository.started) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
    testsupport::ScopedLogSink log;
    StreamingNemotronAsrManager engine;
    // Called without a folder, loadModels downloads into the user data folder, which the fixture
    // has moved to a temporary one.
    engine.loadModels();
    const auto folder = repository.data.path() / "Sonexa" / "Models" / "nemotron-streaming" / "1120ms";
    EXPECT_TRUE(std::filesystem::exists(folder / "encoder" / "encoder_int8.mlmodelc"));
    EXPECT_TRUE(log->contains("Downloading Nemotron models to "));
    EXPECT_EQ(engine.config().chunkMs, 1120);
    engine.appendAudio(streamingtest::buffer(word(17920)));
    EXPECT_EQ(engine.finish(), "w9");

    // A second engine must find the files the first one stored. The log names the same folder,
    // which shows that the cached branch was taken.
    StreamingNemotronAsrManager again;
    again.loadModels();
    EXPECT_TRUE(log->contains("Using cached Nemotron models at " + folder.string()));
}
