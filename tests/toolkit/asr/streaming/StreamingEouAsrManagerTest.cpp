// The end-of-utterance engine over the generated 160 ms models.

#include <gtest/gtest.h>

#include "StreamingModels.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/streaming/StreamingEouAsrManager.h"
#include "toolkit/shared/ml/ASRError.h"

using namespace sonexa;

namespace {

// 1000 Hz falls into one mel band; the generated encoder turns its loudest band into that token.
std::vector<float> eouWord(std::size_t samples) { return streamingtest::tone(1000.0, samples); }

// Gives each test a freshly loaded engine with 160 ms windows, so caches, counters and callbacks
// never carry over from one test to the next.
class StreamingEouAsrManagerTest : public ::testing::Test {
protected:
    void SetUp() override { engine.loadModels(streamingtest::kEouFolder); }
    void push(const std::vector<float>& samples) { engine.appendAudio(streamingtest::buffer(samples)); }
    // With the generated encoder this cache value grows by one per window, which makes it a count
    // of the windows whose caches were kept.
    double windowsOnCaches() const { return streamingtest::firstValue(*engine.cacheLastChannelLen()); }

    // A window is 2560 samples and moves on by 1280. The 1280 passed here is the silence in
    // milliseconds needed to confirm an end, and the last flag turns on collecting mel features.
    StreamingEouAsrManager engine{{}, StreamingChunkSize::ms160, 1280, false};
};

} // namespace

TEST_F(StreamingEouAsrManagerTest, WindowsOfHalfOverlapLeaveOneShiftBuffered) {
    struct Case {
        std::size_t samples;
        std::int64_t windows;
        std::int64_t left;
    };
    // 2559 is one sample short of a window. 3840 holds windows starting at 0 and 1280; each
    // removes only its shift of 1280, so 3840 - 2560 = 1280 samples remain.
    for (const Case c : {Case{2559, 0, 2559}, Case{2560, 1, 1280}, Case{3840, 2, 1280}}) {
        // One engine serves all three cases, so its counters, caches and leftover samples must be
        // cleared first.
        engine.reset();
        push(std::vector<float>(c.samples, 0.0f));
        engine.processBufferedAudio();
        EXPECT_EQ(engine.processedChunks(), c.windows) << c.samples;
        EXPECT_EQ(windowsOnCaches(), c.windows) << "caches advance once per window";
        EXPECT_EQ(engine.bufferedSampleCount(), c.left) << c.samples;
        // The clock advances by the shift and not by the window length, so overlapping audio is
        // counted once.
        EXPECT_EQ(engine.totalSamplesProcessed(), c.windows * 1280);
    }
}

TEST_F(StreamingEouAsrManagerTest, AToneIsOneWordReportedAsPartialText) {
    std::vector<std::string> partials;
    engine.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    // 8000 samples make five full windows, all with the same tone.
    push(eouWord(8000));
    engine.processBufferedAudio();
    const std::string text = engine.getPartialTranscript();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(' '), std::string::npos) << "one word: " << text;
    // The callback fires once although five windows ran: windows that add no new text stay quiet.
    EXPECT_EQ(partials, std::vector<std::string>{text});
    EXPECT_EQ(engine.finish(), text);
    // The first finish took the tokens with it, so a second one has no text left to return.
    EXPECT_EQ(engine.finish(), "");
}

TEST_F(StreamingEouAsrManagerTest, FinishPadsTheTailToOneWindowAndForgetsTheTokens) {
    push(eouWord(1000));
    EXPECT_FALSE(engine.finish().empty());
    // 1000 samples are too few for a window, so this single window is the zero-padded one.
    EXPECT_EQ(engine.processedChunks(), 1);
    EXPECT_EQ(engine.bufferedSampleCount(), 0);
    EXPECT_EQ(engine.finish(), "");
    EXPECT_EQ(engine.processedChunks(), 1) << "an empty buffer processes nothing";
}

TEST_F(StreamingEouAsrManagerTest, FinishRecognisesEveryBufferedWindowNotOnlyTheFirst) {
    // The word starts at sample 5120. Three full windows end at 2560, 3840 and 5120, just before
    // it, so only the padded fourth window, starting at 3840, contains the word.
    std::vector<float> samples(2560 * 2, 0.0f);
    const auto late = eouWord(1000);
    samples.insert(samples.end(), late.begin(), late.end());
    push(samples);
    EXPECT_FALSE(engine.finish().empty()) << "the word after the first window was dropped";
    EXPECT_EQ(engine.processedChunks(), 4);
}

TEST_F(StreamingEouAsrManagerTest, SilenceAfterSpeechConfirmsOneEndOfUtteranceUntilReset) {
    std::vector<std::string> ends;
    engine.setEouCallback([&](const std::string& text) { ends.push_back(text); });
    push(eouWord(4000));
    engine.processBufferedAudio();
    const std::string spoken = engine.getPartialTranscript();
    ASSERT_FALSE(spoken.empty());
    // 2 s is well above the 1280 ms debounce, so the end is confirmed within this silence.
    engine.appendSilence(2.0);
    engine.processBufferedAudio();
    ASSERT_EQ(ends, std::vector<std::string>{spoken});
    EXPECT_TRUE(engine.eouDetected());

    engine.appendSilence(0.5);
    engine.processBufferedAudio();
    // Once confirmed, the end stays latched; further silence must not report the same utterance
    // again.
    EXPECT_EQ(ends.size(), 1u) << "no second report before reset";

    engine.reset();
    EXPECT_FALSE(engine.eouDetected());
    EXPECT_EQ(engine.bufferedSampleCount(), 0);
    EXPECT_EQ(engine.getPartialTranscript(), "");
    // Reset has to clear the encoder caches as well as the text, or the next utterance would be
    // decoded in the context of the last one. The loop samples every 641st value, starting with
    // the first.
    for (const auto& cache : {engine.preCache(), engine.cacheLastChannel(), engine.cacheLastTime(), engine.cacheLastChannelLen()})
        for (std::int64_t i = 0; i < cache->count(); i += 641) ASSERT_EQ(cache->value(i), 0.0);
    // With no debounce, 0.5 s of silence is enough. The callback set before the reset is still in
    // place and receives the second utterance.
    engine.setEouDebounceMs(0);
    push(eouWord(4000));
    engine.appendSilence(0.5);
    engine.processBufferedAudio();
    EXPECT_EQ(ends.size(), 2u) << "a new utterance after reset is reported again";
}

TEST_F(StreamingEouAsrManagerTest, TheDebounceNeedsEnoughSilence) {
    std::vector<std::string> ends;
    engine.setEouCallback([&](const std::string& text) { ends.push_back(text); });
    // The word fills windows 0 to 2; window 3 is the first silent one and starts the candidate at a
    // clock of 4 x 1280 samples. 1280 ms later the clock stands at 20 windows: window 19, whose
    // audio ends at sample 19 x 1280 + 2560 = 26880.
    std::vector<float> samples = eouWord(3840);
    // One sample short of the 26880 that the twentieth window needs, so 19 windows run and the
    // clock is one shift too early.
    samples.resize(26879, 0.0f);
    push(samples);
    engine.processBufferedAudio();
    EXPECT_EQ(engine.processedChunks(), 19);
    EXPECT_TRUE(ends.empty());
    // This single sample completes the twentieth window, which shows that the limit is inclusive:
    // exactly 1280 ms confirms.
    push({0.0f});
    engine.processBufferedAudio();
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(StreamingEouAsrManagerTest, LongWindowsConfirmInTheWindowAfterTheCandidate) {
    // The same files serve the 1280 ms geometry: consecutive windows of 20480 samples.
    StreamingEouAsrManager longWindows({}, StreamingChunkSize::ms1280, 1280, false);
    longWindows.loadModels(streamingtest::kEouFolder);
    std::vector<std::string> ends;
    longWindows.setEouCallback([&](const std::string& text) { ends.push_back(text); });
    longWindows.appendAudio(streamingtest::buffer(eouWord(20480)));
    // 1.28 s is 20480 samples, exactly one window, so speech and silence do not share a window.
    longWindows.appendSilence(1.28);
    longWindows.processBufferedAudio();
    EXPECT_EQ(longWindows.processedChunks(), 2);
    EXPECT_TRUE(ends.empty()) << "the candidate's own window confirms nothing";
    // The candidate starts at a clock of 2 x 20480 samples; the third window brings it to 3 x
    // 20480, exactly 1280 ms later.
    longWindows.appendSilence(1.28);
    longWindows.processBufferedAudio();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].empty());
}

TEST_F(StreamingEouAsrManagerTest, AFailedWindowIsRunAgainOnTheSameState) {
    testsupport::TempDir dir;
    // A prediction network with the other family's input names fails in the decoder, after the encoder ran.
    const auto folder = streamingtest::linkedFolder(
        dir / "broken", streamingtest::kEouFolder,
        {{"decoder.mlmodelc", streamingtest::nemotronFolder("1120ms") / "decoder.mlmodelc"}});
    StreamingEouAsrManager broken({}, StreamingChunkSize::ms160, 1280, false);
    broken.loadModels(folder);
    broken.appendAudio(streamingtest::buffer(eouWord(2560)));
    EXPECT_ANY_THROW(broken.processBufferedAudio());
    // The window's samples leave the buffer only after the whole window has succeeded, so a retry
    // sees the same audio.
    EXPECT_EQ(broken.bufferedSampleCount(), 2560);
    EXPECT_EQ(broken.processedChunks(), 0);
    // The encoder had already produced new caches when the decoder threw; they must not be stored,
    // or a retry would count the window twice.
    EXPECT_EQ(streamingtest::firstValue(*broken.cacheLastChannelLen()), 0) << "the failed window advanced the caches";
    EXPECT_EQ(streamingtest::firstValue(*broken.preCache()), 0);
}

TEST_F(StreamingEouAsrManagerTest, NothingIsRecognisedBeforeLoading) {
    StreamingEouAsrManager unloaded;
    EXPECT_EQ(unloaded.getPartialTranscript(), "");
    unloaded.appendSilence(0.5);
    // Buffering works without models: 0.5 s x 16000 gives 8000 samples.
    EXPECT_EQ(unloaded.bufferedSampleCount(), 8000);
    try {
        unloaded.processBufferedAudio();
        // Reached only if nothing was thrown; without it a silent return would pass the test.
        FAIL() << "expected notInitialized";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    // The failed call above left the 8000 samples buffered, so finish still has windows to run and
    // throws as well.
    EXPECT_THROW(unloaded.finish(), ASRError) << "the buffered audio cannot be recognised";
    // Empties the buffer, so the next finish has no audio to process and needs no model.
    unloaded.reset();
    EXPECT_EQ(unloaded.finish(), "") << "without a vocabulary the text is empty";
    EXPECT_THROW(unloaded.appendSilence(-1), std::invalid_argument);
}

TEST_F(StreamingEouAsrManagerTest, CleanupReleasesModelsAndCaches) {
    engine.cleanup();
    EXPECT_EQ(engine.preCache(), nullptr);
    EXPECT_EQ(engine.cacheLastChannel(), nullptr);
    // 3200 samples, more than one 2560-sample window, so processing has work that needs the
    // released models.
    engine.appendSilence(0.2);
    EXPECT_THROW(engine.processBufferedAudio(), ASRError);
}

TEST_F(StreamingEouAsrManagerTest, DumpsTheCollectedMelFeatures) {
    // A separate engine is needed because the fixture's own was built with feature collection off.
    StreamingEouAsrManager debug({}, StreamingChunkSize::ms160, 1280, true);
    debug.loadModels(streamingtest::kEouFolder);
    debug.appendAudio(streamingtest::buffer(eouWord(3840)));
    debug.processBufferedAudio();
    testsupport::TempDir dir;
    debug.dumpDebugFeatures(dir / "features.json");
    const auto json = nlohmann::json::parse(testsupport::readFile(dir / "features.json"));
    // 3840 samples give two windows, each of 128 mel bands by 17 frames, so 4352 values in all.
    EXPECT_EQ(json["count"].get<std::int64_t>(), 2 * 128 * 17);
    EXPECT_EQ(json["mel_features"].size(), std::size_t(2 * 128 * 17));
}

TEST(StreamingEouMelTest, WindowFramesFollowTheCentredFrameCount) {
    StreamingEouAsrManager engine;
    // The frame count is samples / 160 + 1: 2560 gives 16 + 1 = 17, 10080 gives 63 + 1 = 64 and
    // 20480 gives 128 + 1 = 129. No models are loaded, so the features are computed without them.
    for (const auto& [samples, frames] : {std::pair{2560, 17}, std::pair{10080, 64}, std::pair{20480, 129}}) {
        const auto mel = engine.computeMelFeatures(std::vector<float>(std::size_t(samples), 0.1f));
        EXPECT_EQ(mel.frames, frames);
        EXPECT_EQ(mel.validFrames, frames);
        EXPECT_EQ(mel.values.size(), std::size_t(128 * frames));
    }
    const auto empty = engine.computeMelFeatures({});
    EXPECT_EQ(empty.validFrames, 0);
    // Empty input still yields one frame of 128 zeros, so the shape is never empty; validFrames is
    // what tells that none of it is audio.
    EXPECT_EQ(empty.frames, 1);
    EXPECT_EQ(empty.values, std::vector<float>(128, 0.0f));
}

TEST(StreamingEouDownloadTest, DownloadsTheVariantOnceIntoTheDefaultFolder) {
    streamingtest::RepositoryFixture repository;
    if (!repository.started) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
    testsupport::ScopedLogSink log;
    StreamingEouAsrManager first;
    first.loadModels();
    const auto folder = StreamingEouAsrManager::defaultCacheDirectory() / "parakeet-eou-streaming" / "160ms";
    EXPECT_TRUE(std::filesystem::exists(folder / "streaming_encoder.mlmodelc"));
    EXPECT_TRUE(log->contains("Downloading Parakeet EOU models to "));
    // Counted after the first load; the second engine shares only the folder on disk, so an
    // unchanged count means that it read from there.
    const auto requests = repository.fileRequests();
    EXPECT_GT(requests, 0);

    StreamingEouAsrManager second;
    second.loadModels();
    EXPECT_EQ(repository.fileRequests(), requests);
    EXPECT_TRUE(log->contains("Using cached Parakeet EOU models at " + folder.string()));
    second.appendAudio(streamingtest::buffer(eouWord(4000)));
    // Finding the folder is not enough: the cached files must also load into an engine that
    // recognises a word.
    EXPECT_FALSE(second.finish().empty());
}
