// The sliding-window recogniser over the generated v3 transducer set: window geometry, flushes,
// confirmation and promotion, recovery, and a whole stream against the offline transcription.

#include <gtest/gtest.h>

#include "StreamingModels.h"
#include "tests/toolkit/asr/offline/TranscriberModels.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/streaming/SlidingWindowAsrManager.h"
#include "platform/audio/AVAudioFormat.h"
#include "toolkit/shared/ml/ASRError.h"

using namespace sonexa;

namespace {

// Converts seconds to a sample count at 16 kHz, dropping any fraction: seconds(13) is 208000.
constexpr std::int64_t seconds(double s) { return static_cast<std::int64_t>(s * 16000); }

// Runs each manager on one model set that is loaded once for the suite. The set is only valid
// between SetUpTestSuite and TearDownTestSuite; each test makes its own manager, so stream
// positions and transcripts are not carried from test to test.
class SlidingWindowAsrManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { models = new AsrModels(sets().load(AsrModelVersion::v3)); }
    static void TearDownTestSuite() {
        delete models;
        models = nullptr;
    }
    // Built at the first call and kept until the program ends, so the temporary folder with the
    // model links outlives the loading and every test that uses the models.
    static asrtest::LocalModelSets& sets() {
        static asrtest::LocalModelSets instance;
        return instance;
    }

    // Gives a manager that is ready for audio. The order matters: start throws notInitialized when
    // no models have been loaded.
    std::unique_ptr<SlidingWindowAsrManager> started(SlidingWindowAsrConfig config) {
        auto manager = std::make_unique<SlidingWindowAsrManager>(config);
        manager->loadModels(*models);
        manager->start(AudioSource::microphone);
        return manager;
    }

    static inline AsrModels* models = nullptr;
};

ASRResult resultWithText(std::string text, float confidence = 0.9f) {
    ASRResult result;
    result.text = std::move(text);
    result.confidence = confidence;
    return result;
}

// Words of 0.8 s every 1.2 s, as the offline tests speak them, but in an order in which no two words
// follow each other twice: a repeated pair would read as the overlap of two windows and be dropped.
asrtest::SpokenWords unrepeatedWords(double length) {
    // 50 entries, and no ordered pair of neighbours occurs twice: 0 1 and 1 0 both appear, but
    // each only once.
    static const int tones[] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6, 1,
                                7, 2, 3, 2, 4, 2, 5, 2, 6, 2, 7, 3, 4, 3, 5, 3, 6, 3, 7, 4, 5, 4, 6, 4, 7};
    asrtest::SpokenWords script;
    script.samples.assign(static_cast<std::size_t>(length * 16000), 0.0f);
    std::size_t word = 0;
    // A word takes 10 frames of 1280 samples and the next starts 15 frames later. In 60 s, or 750
    // frames, words start at frames 5, 20, ... 740, which is 50 words and uses the table up
    // exactly. The second condition keeps a longer stream from reading past the table and leaves
    // its end silent.
    for (std::int64_t frame = 5; (frame + 10) * 1280 <= static_cast<std::int64_t>(script.samples.size()) && word < std::size(tones);
         frame += 15) {
        asrtest::addTone(script.samples, tones[word], frame * 1280, 10 * 1280);
        // The index moves on here, after addTone has used it, so that the sound and the expected
        // token belong to the same word.
        script.tokens.push_back(asrtest::toneToken(tones[word++]));
        script.starts.push_back(0.08 * double(frame));
    }
    return script;
}

// Joins the updates' tokens in arrival order without removing repeats, so a word that two windows
// both emit shows up twice and fails the comparison.
std::vector<std::int64_t> tokenIds(const std::vector<SlidingWindowTranscriptionUpdate>& updates) {
    std::vector<std::int64_t> ids;
    for (const auto& update : updates) ids.insert(ids.end(), update.tokenIds.begin(), update.tokenIds.end());
    return ids;
}

} // namespace

// The window has 2 s of left context, an 11 s centre and 2 s of right context. The first centre is
// [0, 11) and can run once its right context is there, at 13 s; the second is [11, 22) and needs
// 24 s. After each window the buffer keeps only what the next one needs as left context: from 11 -
// 2 = 9 s, then from 22 - 2 = 20 s.
TEST_F(SlidingWindowAsrManagerTest, LowLatencyWindowsAdvanceByOneChunkAndKeepTheLeftContext) {
    auto manager = started(SlidingWindowAsrConfig::lowLatency());
    const auto updates = manager->transcriptionUpdates();
    std::vector<float> stream(static_cast<std::size_t>(seconds(24)), 0.0f);
    asrtest::addTone(stream, 2, seconds(16), 10 * 1280); // a word in the second window's centre

    // One sample short of 13 s must not start a window; the single sample of the next call
    // completes it.
    manager->appendSamplesAndProcess({stream.begin(), stream.begin() + seconds(13) - 1});
    EXPECT_EQ(manager->processedChunks(), 0);
    manager->appendSamplesAndProcess({stream.begin() + seconds(13) - 1, stream.begin() + seconds(13)});
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(manager->nextWindowCenterStart(), seconds(11));
    EXPECT_EQ(manager->bufferStartIndex(), seconds(9));

    manager->appendSamplesAndProcess({stream.begin() + seconds(13), stream.begin() + seconds(24) - 1});
    EXPECT_EQ(manager->processedChunks(), 1);
    manager->appendSamplesAndProcess({stream.begin() + seconds(24) - 1, stream.end()});
    EXPECT_EQ(manager->processedChunks(), 2);
    EXPECT_EQ(manager->nextWindowCenterStart(), seconds(22));
    EXPECT_EQ(manager->bufferStartIndex(), seconds(20));

    const auto windows = updates->drain();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(windows[0].tokenIds.empty());
    ASSERT_EQ(windows[1].tokenIds, std::vector<std::int64_t>{asrtest::toneToken(2)});
    // The second window starts at 9 s, frame 112.5: its frames are counted from frame 112.
    EXPECT_NEAR(windows[1].tokenTimings.at(0).startTime, 16.0, 0.081);
    // The last processed frame counts from the start of the stream, not of the window: a token at
    // 16.0 s gives 16.0 / 0.08 = 200. Adding 0.5 before the cast rounds to the nearest frame.
    EXPECT_EQ(manager->lastProcessedFrame(), static_cast<std::int64_t>(windows[1].tokenTimings[0].startTime / 0.08 + 0.5));
}

// With 10 s of left context, a 15 s centre and 2 s of right context, windows run at 17 s and 32 s.
// The second one covers [5 s, 32 s) and so hears the words at 8 s and 12 s again; they must come
// from the first window only.
TEST_F(SlidingWindowAsrManagerTest, StandardWindowsDecodeTheirLeftContextOnlyOnce) {
    auto manager = started(SlidingWindowAsrConfig::standard());
    const auto updates = manager->transcriptionUpdates();
    std::vector<float> stream(static_cast<std::size_t>(seconds(32)), 0.0f);
    // Words in the first centre that the second window holds as left context, and one in its centre.
    asrtest::addTone(stream, 0, seconds(8), 10 * 1280);
    // This word and the one before it lie in the first centre, [0, 15); the word at 20 s lies in
    // the second, [15, 30).
    asrtest::addTone(stream, 1, seconds(12), 10 * 1280);
    asrtest::addTone(stream, 3, seconds(20), 10 * 1280);
    manager->appendSamplesAndProcess({stream.begin(), stream.begin() + seconds(17)});
    EXPECT_EQ(manager->processedChunks(), 1);
    // The next centre starts at 15 s, and 15 - 10 s of left context leaves the buffer starting at
    // 5 s.
    EXPECT_EQ(manager->bufferStartIndex(), seconds(5));
    manager->appendSamplesAndProcess({stream.begin() + seconds(17), stream.end() - 1});
    EXPECT_EQ(manager->processedChunks(), 1);
    manager->appendSamplesAndProcess({stream.end() - 1, stream.end()});
    EXPECT_EQ(manager->processedChunks(), 2);

    const auto windows = updates->drain();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(tokenIds(windows), (std::vector<std::int64_t>{asrtest::toneToken(0), asrtest::toneToken(1), asrtest::toneToken(3)}));
    // Window [5 s, 32 s) starts at frame 62.5: times are counted from frame 62.
    ASSERT_EQ(windows[1].tokenTimings.size(), 1u);
    // The tolerance of 0.081 s is just over one 0.08 s frame, so it absorbs the half frame lost by
    // counting from frame 62.
    EXPECT_NEAR(windows[1].tokenTimings[0].startTime, 20.0, 0.081);
}

// While streaming, a low-latency window runs only once its right context has arrived; finish then
// decodes what is left. Afterwards the next centre must equal the number of samples received,
// which shows that no audio was left over or counted twice.
TEST_F(SlidingWindowAsrManagerTest, FlushDecodesTheTailAfterTheStreamedWindows) {
    struct Case {
        std::int64_t samples;
        std::int64_t windows;
        std::int64_t centreAfterFinish;
    };
    // With 420000 samples, windows run at 208000 and 384000, and finish adds the tail from 352000:
    // three. Twelve seconds, or 192000 samples, never reach 208000, so finish decodes both the
    // full centre [0, 176000) and the 16000 samples after it: two. An empty stream runs no window
    // at all.
    for (const Case c : {Case{250000, 2, 250000}, Case{420000, 3, 420000}, Case{seconds(12), 2, seconds(12)},
                         Case{seconds(9), 1, seconds(9)}, Case{0, 0, 0}}) {
        auto manager = started(SlidingWindowAsrConfig::lowLatency());
        manager->appendSamplesAndProcess(std::vector<float>(static_cast<std::size_t>(c.samples), 0.0f));
        EXPECT_EQ(manager->finish(), "") << c.samples;
        EXPECT_EQ(manager->processedChunks(), c.windows) << c.samples;
        EXPECT_EQ(manager->nextWindowCenterStart(), c.centreAfterFinish) << c.samples;
    }
}

// Nine seconds are too little context to confirm a result, even a confident one. The text stays
// volatile, yet finish still returns it, so a short utterance is not lost.
TEST_F(SlidingWindowAsrManagerTest, AShortStreamIsNeverConfirmed) {
    testsupport::ScopedLogSink log;
    auto manager = started(SlidingWindowAsrConfig::lowLatency());
    const auto updates = manager->transcriptionUpdates();
    std::vector<float> stream(static_cast<std::size_t>(seconds(9)), 0.0f);
    asrtest::addTone(stream, 4, seconds(2), 10 * 1280);
    manager->appendSamplesAndProcess(stream);
    EXPECT_EQ(manager->finish(), "echo");
    const auto windows = updates->drain();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_FALSE(windows[0].isConfirmed);
    EXPECT_GT(windows[0].confidence, 0.8f);
    // Together with the high confidence above, this line shows that the length of the audio, and
    // not a poor score, withheld the confirmation.
    EXPECT_TRUE(log->contains("insufficient context (9.0s)"));
    EXPECT_EQ(manager->volatileTranscript(), "echo");
    EXPECT_EQ(manager->confirmedTranscript(), "");
}

// Silence still publishes an update, so a reader gets one for this window too. Its confidence is
// exactly 0.1 and not zero, and it carries no timings.
TEST_F(SlidingWindowAsrManagerTest, AWindowWithoutTokensIsAnUnconfirmedEmptyUpdate) {
    auto manager = started(SlidingWindowAsrConfig::lowLatency());
    const auto updates = manager->transcriptionUpdates();
    manager->appendSamplesAndProcess(std::vector<float>(static_cast<std::size_t>(seconds(13)), 0.0f));
    const auto windows = updates->drain();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].text, "");
    EXPECT_FLOAT_EQ(windows[0].confidence, 0.1f);
    EXPECT_FALSE(windows[0].isConfirmed);
    EXPECT_TRUE(windows[0].tokenTimings.empty());
}

// The confirm flag does not confirm the text that comes with it: it promotes all the volatile text
// from before, and the new text becomes the volatile one. Without the flag the new text is
// appended to the volatile text.
TEST(SlidingWindowPromotionTest, UnconfirmedTextIsKeptAndPromotedWhole) {
    struct Step {
        const char* text;
        bool confirm;
    };
    struct Case {
        std::vector<Step> steps;
        const char* confirmed;
        const char* volatileText;
    };
    // In the third case "alpha" and "bravo" gather as volatile text, then "charlie" arrives with
    // the flag, so "alpha bravo" is promoted in one piece. In the fourth an empty text changes
    // nothing and adds no trailing space.
    const Case cases[] = {
        {{{"alpha", true}, {"bravo", true}}, "alpha", "bravo"},
        {{{"alpha", true}, {"bravo", false}}, "", "alpha bravo"},
        {{{"alpha", false}, {"bravo", false}, {"charlie", true}}, "alpha bravo", "charlie"},
        {{{"alpha", true}, {"", false}}, "", "alpha"},
        {{{"alpha", true}, {"bravo", true}, {"charlie", true}}, "alpha bravo", "charlie"},
    };
    for (const auto& c : cases) {
        // Each case starts from empty transcripts with a new manager; updating them needs neither
        // models nor a started stream.
        SlidingWindowAsrManager manager(SlidingWindowAsrConfig::lowLatency());
        for (const auto& step : c.steps) manager.updateTranscriptState(resultWithText(step.text), step.confirm);
        EXPECT_EQ(manager.confirmedTranscript(), c.confirmed) << c.steps.size();
        EXPECT_EQ(manager.volatileTranscript(), c.volatileText) << c.steps.size();
    }
}

// Words cycling through six tones repeat every word pair within 7 s: a merge by recurring token runs
// would take them for the overlap of two windows and drop them.
TEST_F(SlidingWindowAsrManagerTest, AStreamInSmallBuffersGivesTheOfflineTextWithEachWordOnce) {
    for (const auto& spoken : {unrepeatedWords(60), asrtest::spokenWords(60)}) {
        // The expected text comes from the offline recogniser over the same models and samples, so
        // the test compares the two paths and not a fixed string.
        AsrManager offline;
        offline.loadModels(*models);
        TdtDecoderState state;
        const std::string expected = offline.transcribe(spoken.samples, state).text;
        ASSERT_FALSE(expected.empty());

        auto manager = std::make_unique<SlidingWindowAsrManager>(SlidingWindowAsrConfig::lowLatency());
        manager->loadModels(*models);
        const auto updates = manager->transcriptionUpdates();
        manager->start(AudioSource::system);
        EXPECT_EQ(manager->audioSource(), AudioSource::system);
        // Buffers of 1600 samples are 0.1 s each, so 60 s arrive in 600 calls and window
        // boundaries have to be found across many buffers. The minimum guards a last buffer that
        // is shorter.
        for (std::size_t at = 0; at < spoken.samples.size(); at += 1600) {
            const auto end = std::min(at + 1600, spoken.samples.size());
            manager->streamAudio(streamingtest::buffer({spoken.samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                        spoken.samples.begin() + static_cast<std::ptrdiff_t>(end)}));
        }
        // Tokens, updates and transcripts are compared only after finish, because the tail of the
        // stream is decoded there.
        const std::string text = manager->finish();
        EXPECT_EQ(text, expected);
        EXPECT_EQ(manager->accumulatedTokens(), spoken.tokens) << "every word once, in order";
        const auto windows = updates->drain();
        // The published updates must hold the same tokens as the manager's own list: one lost or
        // repeated between windows would show in only one of the two checks.
        EXPECT_EQ(tokenIds(windows), spoken.tokens);
        std::vector<double> starts;
        for (const auto& window : windows)
            for (const auto& timing : window.tokenTimings) starts.push_back(timing.startTime);
        // The sizes must agree first, since the loop below indexes both lists with the same
        // position.
        ASSERT_EQ(starts.size(), spoken.starts.size());
        for (std::size_t word = 0; word < starts.size(); ++word) EXPECT_NEAR(starts[word], spoken.starts[word], 0.081) << word;
        // Equal text alone would also pass if everything stayed volatile, so at least one window
        // has to be confirmed and some text promoted.
        EXPECT_TRUE(std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.isConfirmed; }));
        EXPECT_FALSE(manager->confirmedTranscript().empty());

        // The input stays closed: later audio is dropped and finish answers the same again.
        manager->streamAudio(streamingtest::buffer(spoken.samples));
        EXPECT_EQ(manager->finish(), expected);
    }
}

// Asking for updates again moves delivery to the new stream. The first 13 s complete one window
// and the next 11 s, 24 s in total, exactly one more, so each step should deliver a single update.
TEST_F(SlidingWindowAsrManagerTest, OnlyTheNewestUpdatesStreamReceivesAndDroppingTheOldOneHarmsNothing) {
    auto manager = started(SlidingWindowAsrConfig::lowLatency());
    auto first = manager->transcriptionUpdates();
    auto second = manager->transcriptionUpdates();
    manager->appendSamplesAndProcess(std::vector<float>(static_cast<std::size_t>(seconds(13)), 0.0f));
    EXPECT_TRUE(first->drain().empty());
    EXPECT_EQ(second->drain().size(), 1u);
    first.reset();
    manager->appendSamplesAndProcess(std::vector<float>(static_cast<std::size_t>(seconds(11)), 0.0f));
    EXPECT_EQ(second->drain().size(), 1u);
    manager->cancel();
    EXPECT_TRUE(second->isFinished());
    // On a finished, drained stream, next answers nullopt; the zero timeout keeps the test from
    // waiting if it does not.
    EXPECT_EQ(second->next(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(SlidingWindowAsrManagerTest, StartNeedsModelsAndAPreprocessorThatTakesAWholeWindow) {
    SlidingWindowAsrManager unloaded(SlidingWindowAsrConfig::lowLatency());
    try {
        unloaded.start(AudioSource::microphone);
        FAIL() << "expected notInitialized";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }

    // The generated preprocessor takes up to 27 s: a 30-s centre with the standard contexts cannot run.
    SlidingWindowAsrManager tooLong({30.0, 1.0, 10.0, 2.0, 10.0, 0.85});
    // Both the constructor and loadModels accept this configuration. Only start refuses it, since
    // 10 + 30 + 2 = 42 s exceeds the 27 s the preprocessor takes.
    tooLong.loadModels(*models);
    try {
        tooLong.start(AudioSource::microphone);
        FAIL() << "expected invalidConfiguration";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
        EXPECT_NE(std::string(error.what()).find("Invalid configuration: "), std::string::npos);
    }
    // The standard window is 10 + 15 + 2 = 27 s, which just fits: the limit itself is allowed.
    EXPECT_NO_THROW(started(SlidingWindowAsrConfig::standard()));
}

TEST(SlidingWindowAsrConfigTest, PresetsAndRefusedValues) {
    const auto standard = SlidingWindowAsrConfig::standard();
    EXPECT_EQ(standard.chunkSamples(), 240000);
    EXPECT_EQ(standard.leftContextSamples(), 160000);
    EXPECT_EQ(standard.rightContextSamples(), 32000);
    const auto low = SlidingWindowAsrConfig::lowLatency();
    // 11 + 2 + 2 = 15 s, or 240000 samples, is the whole low-latency window; in the standard
    // preset the centre alone is that long.
    EXPECT_EQ(low.chunkSamples() + low.leftContextSamples() + low.rightContextSamples(), 240000);
    const auto custom = SlidingWindowAsrConfig::withChunk(1.5, 0.7);
    // The hypothesis chunk is half of the 1.5 s chunk here, but with the 4 s chunk below it is 1.0
    // and not 2.0.
    EXPECT_DOUBLE_EQ(custom.hypothesisChunkSeconds, 0.75);
    EXPECT_DOUBLE_EQ(custom.leftContextSeconds, 10.0);
    EXPECT_DOUBLE_EQ(SlidingWindowAsrConfig::withThreshold(0.7, 4.0).hypothesisChunkSeconds, 1.0);

    // One case for each way a duration can be unusable: a zero chunk, NaN (which an ordinary
    // comparison with zero would let through), a negative and an infinite context, and 1e300,
    // which is finite but far beyond any 64-bit sample count. The constructor itself must throw.
    for (const auto& bad : {SlidingWindowAsrConfig{0.0, 1, 2, 2, 10, 0.8}, SlidingWindowAsrConfig{NAN, 1, 2, 2, 10, 0.8},
                            SlidingWindowAsrConfig{11, 1, -2, 2, 10, 0.8}, SlidingWindowAsrConfig{11, 1, 2, INFINITY, 10, 0.8},
                            SlidingWindowAsrConfig{1e300, 1, 2, 2, 10, 0.8}})
        EXPECT_THROW(SlidingWindowAsrManager{bad}, SlidingWindowAsrError);
    // The sink has to exist before the manager, because the line it looks for is logged during
    // construction.
    testsupport::ScopedLogSink log;
    SlidingWindowAsrManager manager(standard);
    EXPECT_TRUE(log->contains("Initialized SlidingWindowAsrManager with config: chunk=15.0s left=10.0s right=2.0s"));
}

// Passes errors straight to the recovery method, without models or a running stream, so that each
// kind can be checked by the line it logs.
TEST(SlidingWindowRecoveryTest, EachErrorKindIsLoggedAndModelFailuresRenewTheDecoder) {
    testsupport::ScopedLogSink log;
    SlidingWindowAsrManager manager(SlidingWindowAsrConfig::lowLatency());
    const auto failure = std::make_exception_ptr(std::runtime_error("cannot convert"));
    manager.attemptErrorRecovery(std::make_exception_ptr(SlidingWindowAsrError::audioBufferProcessingFailed(failure)));
    // The log names the error kind and adds the message of the wrapped exception, so the original
    // cause is still readable.
    EXPECT_TRUE(log->contains("Attempting error recovery for: audioBufferProcessingFailed(cannot convert)"));
    EXPECT_TRUE(log->contains("Recovering from audio buffer error"));
    const std::pair<SlidingWindowAsrError, const char*> cases[] = {
        {SlidingWindowAsrError::audioConversionFailed(failure), "Recovering from audio conversion error"},
        {SlidingWindowAsrError::modelProcessingFailed(failure),
         "Recovering from model processing error - resetting decoder state"},
        {SlidingWindowAsrError::invalidConfiguration("x"), "Configuration error cannot be recovered automatically"},
        {SlidingWindowAsrError::bufferOverflow(), "Buffer overflow handled automatically"},
        {SlidingWindowAsrError::modelsNotLoaded(), "Models not loaded - cannot recover automatically"},
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), "Stream already exists - cannot recover automatically"},
    };
    // One manager and one growing log serve all the cases. That works because the expected lines
    // differ, so an earlier case's line cannot satisfy a later check.
    for (const auto& [error, line] : cases) {
        manager.attemptErrorRecovery(std::make_exception_ptr(error));
        EXPECT_TRUE(log->contains(line)) << line;
    }
    // The text of what() is a sentence for the caller and differs from the kind name used in the
    // recovery log.
    EXPECT_STREQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).what(),
                 "A stream already exists for source: system");
    EXPECT_STREQ(SlidingWindowAsrError::modelProcessingFailed(failure).what(), "Model processing failed: cannot convert");
    EXPECT_STREQ(SlidingWindowAsrError::modelsNotLoaded().what(), "ASR models have not been loaded");
}

TEST_F(SlidingWindowAsrManagerTest, ABufferThatCannotBeConvertedIsSkippedAndTheStreamGoesOn) {
    testsupport::ScopedLogSink log;
    auto manager = started(SlidingWindowAsrConfig::lowLatency());
    // Each buffer lasts 2 s, with its word from 4000 to 16800 samples, well inside the buffer. All
    // the good audio is only 4 s, so it is decoded by finish.
    std::vector<float> before(16000 * 2, 0.0f), after(16000 * 2, 0.0f);
    asrtest::addTone(before, 2, 4000, 10 * 1280);
    asrtest::addTone(after, 3, 4000, 10 * 1280);
    manager->streamAudio(streamingtest::buffer(before));
    // At 1 Hz, 300000 frames would become more 16 kHz samples than one buffer can hold.
    platform::AVAudioPCMBuffer impossible(platform::AVAudioFormat(platform::AVAudioCommonFormat::pcmFormatFloat32, 1, 1, false),
                                          300000);
    // A new buffer has room for its frames but a length of zero; without this it would count as
    // empty and there would be nothing to convert. Its 300000 s would become 4.8 billion samples
    // at 16 kHz.
    impossible.setFrameLength(300000);
    manager->streamAudio(impossible);
    manager->streamAudio(streamingtest::buffer(after));
    // Both words are there, so the failed buffer neither ended the stream nor took its neighbours
    // with it. The counts below show that it was reported and recovered from once, without a
    // retry.
    EXPECT_EQ(manager->finish(), "charlie delta");
    EXPECT_EQ(log->count("Audio buffer processing error: Audio buffer processing failed: "), 1u);
    EXPECT_EQ(log->count("Attempting error recovery for: audioBufferProcessingFailed("), 1u);
    EXPECT_EQ(log->count("Recovering from audio buffer error"), 1u);
}

TEST_F(SlidingWindowAsrManagerTest, ResetRestartsTheStreamPositions) {
    auto manager = started(SlidingWindowAsrConfig::lowLatency());
    // Thirteen seconds are just enough for one low-latency window, so the word is decoded while
    // appending, without finish.
    std::vector<float> stream(static_cast<std::size_t>(seconds(13)), 0.0f);
    asrtest::addTone(stream, 1, seconds(3), 10 * 1280);
    manager->appendSamplesAndProcess(stream);
    EXPECT_FALSE(manager->accumulatedTokens().empty());
    // Reset clears the audio, the positions, the tokens and the text but keeps the models and the
    // started state: the samples below are decoded without another start.
    manager->reset();
    EXPECT_EQ(manager->bufferStartIndex(), 0);
    EXPECT_EQ(manager->nextWindowCenterStart(), 0);
    EXPECT_EQ(manager->bufferedSampleCount(), 0);
    EXPECT_TRUE(manager->accumulatedTokens().empty());
    EXPECT_EQ(manager->volatileTranscript(), "");
    // The same word after the reset is new again.
    manager->appendSamplesAndProcess(stream);
    // Exactly one token is expected: two would mean the old list survived, and none would mean the
    // decoder or the positions still took the word at 3 s as already emitted.
    EXPECT_EQ(manager->accumulatedTokens(), std::vector<std::int64_t>{asrtest::toneToken(1)});
}
