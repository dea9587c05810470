/*
 * Feeds synthetic tones and silence to Qwen3StreamingManager and checks when it transcribes, how
 * much audio it keeps and what a failure leaves behind. Audio collects in a buffer; once enough is
 * present and enough is new, the whole buffer goes to the shared recogniser and an update is
 * returned. finish() gives the final result and clears the state, while a refused configuration or
 * a failed pass leaves it as it was. Recogniser passes are counted through log lines.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/toolkit/asr/families/decoder_only/DecoderOnlyFixture.h"
#include "toolkit/asr/families/decoder_only/Qwen3AsrError.h"
#include "toolkit/asr/families/decoder_only/Qwen3StreamingManager.h"

using namespace sonexa;
using namespace decoderonlytest;

namespace {

class Qwen3StreamingManagerTest : public ::testing::Test {
protected:
    // Loads the models once for the whole suite, because loading per test would repeat the same
    // work. The tests share this recogniser but build their own streaming managers, which hold the
    // buffer.
    static void SetUpTestSuite() {
        folder = new testsupport::TempDir;
        makeModelFolder(folder->path());
        asr = new std::shared_ptr<Qwen3AsrManager>(std::make_shared<Qwen3AsrManager>());
        (*asr)->loadModels(folder->path(), platform::MLComputeUnits::cpuOnly);
    }
    // Drops the suite's hold on the recogniser before deleting the folder its models were loaded
    // from.
    static void TearDownTestSuite() {
        delete asr;
        delete folder;
    }
    // Counts recogniser passes by their timing line, which makes a pass visible even when its
    // transcript does not change.
    static std::size_t transcriptions(const DebugLogCapture& log) { return log.countContaining("Qwen3AsrManager", "Timing: "); }

    static testsupport::TempDir* folder;
    static std::shared_ptr<Qwen3AsrManager>* asr;
};

testsupport::TempDir* Qwen3StreamingManagerTest::folder = nullptr;
std::shared_ptr<Qwen3AsrManager>* Qwen3StreamingManagerTest::asr = nullptr;

} // namespace

TEST_F(Qwen3StreamingManagerTest, HalfSecondAppendsUpdateEveryTwoSeconds) {
    Qwen3StreamingManager streaming(*asr);
    const auto piece = tone(800, 0.5);
    for (int append = 1; append <= 8; ++append) {
        const auto result = streaming.appendAudio(piece);
        // Four pieces of 0.5 s make the 2 s that trigger an update, so the fourth and eighth
        // appends return one. The duration covers the whole buffer: 2 s, then 4 s.
        if (append == 4 || append == 8) {
            ASSERT_TRUE(result.has_value()) << "append " << append;
            EXPECT_EQ(result->transcript, "charlie");
            EXPECT_DOUBLE_EQ(result->audioDuration, append * 0.5);
            EXPECT_FALSE(result->isFinal);
            EXPECT_GT(streaming.lastTranscribeTime(), 0.0);
        } else {
            EXPECT_FALSE(result.has_value()) << "append " << append;
        }
    }
    EXPECT_EQ(streaming.currentTranscript(), "charlie");
    EXPECT_DOUBLE_EQ(streaming.bufferedSeconds(), 4.0);
    const auto final = streaming.finish();
    EXPECT_TRUE(final.isFinal);
    EXPECT_EQ(final.transcript, "charlie");
    EXPECT_DOUBLE_EQ(streaming.bufferedSeconds(), 0.0);
    EXPECT_EQ(streaming.currentTranscript(), "");
    EXPECT_EQ(streaming.lastTranscribeTime(), 0.0);
    // After finish() the count starts again from zero, so half a second is too little for an
    // update.
    EXPECT_FALSE(streaming.appendAudio(piece).has_value());
}

TEST_F(Qwen3StreamingManagerTest, TheBufferKeepsTheLastThirtySeconds) {
    Qwen3StreamingManager streaming(*asr);
    DebugLogCapture log;
    // 32000 samples at 16 kHz are 2 s, so each append is enough for an update by itself.
    const std::vector<float> silence(32000, 0.0f);
    int results = 0;
    for (int append = 1; append <= 20; ++append) {
        const auto result = streaming.appendAudio(silence);
        ASSERT_TRUE(result.has_value()) << "append " << append;
        ++results;
        EXPECT_DOUBLE_EQ(result->audioDuration, std::min(30.0, append * 2.0)) << "append " << append;
    }
    EXPECT_EQ(results, 20);
    // The buffer is full at append 15 (15 x 2 s = 30 s). Appends 16 to 20 each push out 2 s, which
    // gives five trims.
    EXPECT_EQ(log.countContaining("Qwen3StreamingManager", "Trimmed 32000 samples to stay under 30.000000s limit"), 5u);
    // The same count without the size shows that no trim of another length took place.
    EXPECT_EQ(log.countContaining("Qwen3StreamingManager", "Trimmed"), 5u);
    // Updates at the full 30 s come from appends 15 to 20: six, one more than the trims, because
    // append 15 fills the buffer without overflowing it.
    EXPECT_EQ(log.countContaining("Qwen3StreamingManager", "Streaming update: 30.0s audio -> \"...\""), 6u);
    EXPECT_DOUBLE_EQ(streaming.bufferedSeconds(), 30.0);
}

TEST_F(Qwen3StreamingManagerTest, FinishTranscribesOnlyWhatIsNew) {
    Qwen3StreamingManager streaming(*asr);
    {
        // Half a second and no update: below the minimum, nothing is transcribed.
        DebugLogCapture log;
        streaming.appendAudio(tone(800, 0.5));
        const auto result = streaming.finish();
        EXPECT_EQ(result.transcript, "");
        EXPECT_DOUBLE_EQ(result.audioDuration, 0.5);
        EXPECT_TRUE(result.isFinal);
        EXPECT_EQ(transcriptions(log), 0u);
        EXPECT_EQ(log.countContaining("Qwen3StreamingManager", "Streaming finished: 0.5s audio"), 1u);
    }
    {
        // Directly after an update: that update's transcript, no new pass.
        ASSERT_TRUE(streaming.appendAudio(tone(800, 2.0)).has_value());
        // The capture starts after the update, so that update's own pass is not counted. The
        // duration of 2.0 s also shows that the half second from the block above was cleared by
        // finish().
        DebugLogCapture log;
        const auto result = streaming.finish();
        EXPECT_EQ(result.transcript, "charlie");
        EXPECT_DOUBLE_EQ(result.audioDuration, 2.0);
        EXPECT_EQ(transcriptions(log), 0u);
    }
    {
        // New audio since the update: one last pass over the whole buffer.
        ASSERT_TRUE(streaming.appendAudio(tone(800, 2.0)).has_value());
        streaming.appendAudio(tone(2000, 1.0));
        DebugLogCapture log;
        const auto result = streaming.finish();
        // The 2000 Hz tone alone would not bring back "charlie"; both words show that the earlier
        // audio was transcribed again.
        EXPECT_EQ(result.transcript, "charlie echo");
        EXPECT_DOUBLE_EQ(result.audioDuration, 3.0);
        EXPECT_EQ(transcriptions(log), 1u);
    }
}

TEST_F(Qwen3StreamingManagerTest, AConfiguredLanguageReachesThePrompt) {
    Qwen3StreamingConfig config;
    config.language = Qwen3AsrConfig::Language::german;
    Qwen3StreamingManager streaming(*asr, config);
    DebugLogCapture log;
    ASSERT_TRUE(streaming.appendAudio(tone(800, 2.0)).has_value());
    // 200 frames: 26 audio vectors, plus the 23 ids of a prompt with an instruction.
    EXPECT_EQ(log.countContaining("Qwen3AsrManager", "prompt=49 "), 1u);
    // The new configuration applies to the next pass and keeps the buffer, so that pass sees 4 s.
    // Without a language the prompt has 15 fixed ids instead of 23.
    streaming.updateConfig(Qwen3StreamingConfig{});
    ASSERT_TRUE(streaming.appendAudio(tone(800, 2.0)).has_value());
    EXPECT_EQ(log.countContaining("Qwen3AsrManager", "prompt=67 "), 1u); // 4 s: 52 vectors + 15
}

TEST_F(Qwen3StreamingManagerTest, SecondsThatGiveNoSampleCountAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // 1e300 is finite, but multiplied by the sample rate it fits no integer sample count.
    for (double bad : {nan, inf, -inf, 1e300, -1.0}) {
        Qwen3StreamingConfig maxBad;
        maxBad.maxAudioSeconds = bad;
        EXPECT_THROW(Qwen3StreamingManager(*asr, maxBad), std::invalid_argument) << bad;
        Qwen3StreamingConfig minBad;
        minBad.minAudioSeconds = bad;
        EXPECT_THROW(Qwen3StreamingManager(*asr, minBad), std::invalid_argument) << bad;
        Qwen3StreamingManager streaming(*asr);
        EXPECT_THROW(streaming.updateConfig(maxBad), std::invalid_argument) << bad;
        EXPECT_THROW(streaming.updateConfig(minBad), std::invalid_argument) << bad;
        // The refused configuration changed nothing: the defaults still decide.
        EXPECT_FALSE(streaming.appendAudio(tone(800, 1.5)).has_value());
        // 1.5 s gave nothing and 2.0 s gives an update, exactly as with the default configuration.
        EXPECT_TRUE(streaming.appendAudio(tone(800, 0.5)).has_value());
    }
}

TEST_F(Qwen3StreamingManagerTest, RecogniserFailuresKeepTheAudioForTheNextTry) {
    // The streaming manager holds this same object, so loading the models into it later is enough
    // to recover.
    auto unloaded = std::make_shared<Qwen3AsrManager>();
    Qwen3StreamingManager streaming(unloaded);
    // One second is below the minimum, so the recogniser is not reached and its missing models go
    // unnoticed.
    EXPECT_FALSE(streaming.appendAudio(tone(800, 1.0)).has_value());
    EXPECT_THROW(streaming.appendAudio(tone(800, 1.0)), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(streaming.bufferedSeconds(), 2.0);
    // A failing finish() does not clear the buffer either, so the caller can try again without
    // losing audio.
    EXPECT_THROW(streaming.finish(), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(streaming.bufferedSeconds(), 2.0);
    unloaded->loadModels(folder->path(), platform::MLComputeUnits::cpuOnly);
    // A failed pass does not count as an update, so 0.1 s more is enough to trigger the next try,
    // now over 2.1 s.
    const auto result = streaming.appendAudio(tone(800, 0.1));
    ASSERT_TRUE(result.has_value());
    EXPECT_DOUBLE_EQ(result->audioDuration, 2.1);
    EXPECT_EQ(result->transcript, "charlie");
    streaming.reset();
    EXPECT_EQ(streaming.currentTranscript(), "");
    EXPECT_DOUBLE_EQ(streaming.bufferedSeconds(), 0.0);
}
