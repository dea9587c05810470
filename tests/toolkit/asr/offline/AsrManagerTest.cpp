/*
 * Checks AsrManager first through its separate steps, such as text, confidence, timings, overlap
 * removal, padding and encoder inputs, and then through complete passes. The passes feed tones
 * placed at known sample offsets to small generated models, so the expected words and frames can
 * be worked out by hand. The model sets are created once per suite, and a test takes the version
 * it needs from them. The caller owns the TdtDecoderState and a pass decodes on it, so tests reset
 * or replace it wherever two passes must not influence each other.
 */
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "TranscriberModels.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/offline/AsrManager.h"
#include "toolkit/shared/ml/ASRError.h"

using namespace sonexa;

namespace {

class AsrManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sets = new asrtest::LocalModelSets(); }
    static void TearDownTestSuite() {
        delete sets;
        sets = nullptr;
    }
    static AsrModels load(AsrModelVersion version) { return sets->load(version); }
    // Gives a manager just enough for the text and timing helpers, which need the vocabulary but
    // no loaded model.
    static AsrModels vocabularyOnly(AsrVocabulary vocabulary) {
        AsrModels models;
        models.vocabulary = std::move(vocabulary);
        return models;
    }
    static inline asrtest::LocalModelSets* sets = nullptr;
};

// Other exception types pass through to gtest. When nothing is thrown, the failure is recorded and
// a kind is returned that no caller here expects, so the caller's comparison fails as well.
ASRError::Kind errorKindOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ASRError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no ASRError";
    return ASRError::Kind::unsupportedPlatform;
}

// Takes what is waiting in the stream without blocking for more. The flag tells a stream that is
// merely empty for now from one that has ended; it is reset first so that an earlier drain cannot
// leave it true.
std::vector<double> drained(ProgressStream& stream, bool& ended) {
    std::vector<double> values;
    ended = false;
    while (auto value = stream.tryNext(ended)) values.push_back(*value);
    return values;
}

} // namespace

TEST_F(AsrManagerTest, ConfigurationKeepsAtLeastOneChunkWorker) {
    // Zero and negative counts are raised to 1, since with no worker no chunk would ever be
    // decoded.
    for (const auto& [given, stored] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {-3, 1}, {1, 1}, {2, 2}})
        EXPECT_EQ(ASRConfig(16000, TdtConfig(), 1024, given).parallelChunkConcurrency(), stored) << given;
    // The threshold is counted in samples: 480000 are 30 s at 16000 Hz.
    EXPECT_EQ(ASRConfig::defaultConfig().streamingThreshold(), 480000);
    EXPECT_EQ(TdtConfig::defaultConfig().durationBins, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

TEST_F(AsrManagerTest, TextConfidenceAndTokenTimings) {
    AsrManager manager;
    // The mark "▁" starts a word and becomes a space; a piece without it joins the one before, so
    // "▁he" and "llo" give "hello". Token 4 is pure white space, there to show the trimming at
    // both ends.
    manager.loadModels(vocabularyOnly({{1, "▁he"}, {2, "llo"}, {3, "▁world"}, {4, "\t"}}));
    EXPECT_EQ(manager.convertTokensToText({1, 2, 3}), "hello world");
    EXPECT_EQ(manager.convertTokensToText({}), "");
    // An identifier outside the vocabulary is skipped without breaking the word around it.
    EXPECT_EQ(manager.convertTokensToText({1, 99, 2}), "hello");
    EXPECT_EQ(manager.convertTokensToText({4, 1, 4}), "he");

    struct Confidence {
        bool emptyText;
        std::vector<float> confidences;
        float expected;
    };
    // The cases in turn: empty text gives 0.1 however sure the tokens were; a mean of 0.03 is
    // raised to the floor of 0.1; 0.9 and 1.0 average to 0.95. With no confidences, or one
    // confidence for two tokens, the mean cannot be trusted and 0.5 is returned.
    for (const Confidence& c : {Confidence{true, {0.9f, 0.9f}, 0.1f}, Confidence{false, {0.02f, 0.04f}, 0.1f},
                                Confidence{false, {0.9f, 1.0f}, 0.95f}, Confidence{false, {}, 0.5f},
                                Confidence{false, {0.9f}, 0.5f}})
        EXPECT_FLOAT_EQ(manager.calculateConfidence(2, c.emptyText, c.confidences), c.expected);

    struct Timing {
        std::vector<std::int64_t> frames, durations;
        std::vector<std::pair<double, double>> spans;
    };
    // A frame lasts 0.08 s, so frame 10 starts at 0.8. Without durations a token ends where the
    // next begins (3 to 9 gives 0.24 to 0.72) and the last one gets a single frame. A duration of
    // 2 from frame 5 ends at 7 × 0.08 = 0.56, while a duration of 0 still covers one frame. Frames
    // given out of order, 9 before 3, come back sorted by time.
    for (const Timing& t : {Timing{{10}, {}, {{0.8, 0.88}}}, Timing{{3, 9}, {}, {{0.24, 0.72}, {0.72, 0.8}}},
                            Timing{{5}, {2}, {{0.4, 0.56}}}, Timing{{5}, {0}, {{0.4, 0.48}}},
                            Timing{{9, 3}, {}, {{0.24, 0.72}, {0.72, 0.8}}}}) {
        const std::vector<std::int64_t> ids(t.frames.size(), 1);
        const auto timings = manager.createTokenTimings(ids, t.frames, std::vector<float>(ids.size(), 0.5f), t.durations);
        ASSERT_EQ(timings.size(), t.spans.size());
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_NEAR(timings[i].startTime, t.spans[i].first, 1e-9);
            EXPECT_NEAR(timings[i].endTime, t.spans[i].second, 1e-9);
        }
    }
    // Timings keep the leading space of a piece, unlike the finished text, and name an unknown
    // identifier by its number.
    const auto named = manager.createTokenTimings({1, 77}, {0, 1}, {0.5f, 0.5f}, {});
    EXPECT_EQ(named[0].token, " he");
    EXPECT_EQ(named[1].token, "token_77");
    // Two tokens with only one frame cannot be paired, so no timings are made at all.
    EXPECT_TRUE(manager.createTokenTimings({1, 2}, {0}, {0.5f, 0.5f}, {}).empty());

    // The unknown token 77 disappears from the text but keeps its entry in the timings, so the two
    // can differ in count. The duration comes from the 32000 samples, 2 s, and not from the last
    // frame.
    const ASRResult result = manager.processTranscriptionResult({1, 77, 3}, {0, 1, 2}, {0.5f, 0.7f, 0.9f}, {}, 32000, 0.25);
    EXPECT_EQ(result.text, "he world");
    EXPECT_DOUBLE_EQ(result.duration, 2.0);
    EXPECT_EQ(result.tokenTimings->size(), 3u);
    EXPECT_FALSE(result.performanceMetrics || result.ctcDetectedTerms || result.ctcAppliedTerms);
}

TEST_F(AsrManagerTest, OverlapRemovalAndStreamingPadding) {
    AsrManager manager;
    struct Case {
        std::vector<std::int64_t> previous, next, kept;
        std::int64_t removed;
    };
    // In the first case the end 6, 7 meets the start 6, 7 and two tokens go. In the second, 2, 3
    // matches away from both edges, so everything in the new chunk up to the match goes, 9
    // included, which makes three. A single shared token is normally not enough (3 stays), but
    // 7883 is removed even alone. Without a match the new chunk is kept whole.
    for (const Case& c : {Case{{5, 6, 7}, {6, 7, 8}, {8}, 2}, Case{{1, 2, 3, 4}, {9, 2, 3, 10}, {10}, 3},
                          Case{{1, 7883}, {7883, 40, 41}, {40, 41}, 1}, Case{{1, 2, 3}, {3, 9}, {3, 9}, 0},
                          Case{{1, 2, 3}, {4, 5}, {4, 5}, 0}}) {
        const auto [kept, removed] = manager.mergeChunkTokens(c.previous, c.next, 12);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(removed, c.removed);
    }

    struct Pad {
        std::int64_t count;
        bool first;
        std::int64_t length;
    };
    // With the flag set, the length is rounded up to whole frames of 1280 samples: 1281 becomes
    // 2560. 239500 would round to 188 × 1280 = 240640, more than the 240000 of one pass, so it is
    // left as it is. A length that is already whole does not change.
    for (const Pad& p : {Pad{1281, true, 2560}, Pad{1281, false, 1281}, Pad{240000 - 500, true, 240000 - 500},
                         Pad{2560, true, 2560}}) {
        const auto [samples, length] = AsrManager::padToEncoderFrames(std::vector<float>(std::size_t(p.count)), p.first);
        EXPECT_EQ(length, p.length) << p.count;
        EXPECT_EQ(static_cast<std::int64_t>(samples.size()), p.length);
    }
    // The first number is the valid length, rounded up to frames (4800 is 3.75 frames and becomes
    // 5120), and the second is the fixed input size of one pass. 240000 is 187.5 frames and stays,
    // since rounding it up would exceed the input.
    for (const auto& [count, valid] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {1281, 2560}, {4800, 5120}, {240000 - 500, 240000 - 500}, {240000, 240000}, {187 * 1280, 187 * 1280}})
        EXPECT_EQ(AsrManager::singlePassLengths(count), std::make_pair(valid, std::int64_t{240000})) << count;
}

TEST_F(AsrManagerTest, AvailabilityFollowsTheInstalledSet) {
    AsrManager empty;
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_EQ(empty.decoderLayerCount(), 2);
    TdtDecoderState state;
    // One second of audio is long enough to be accepted, so the error can only come from the
    // absent models.
    EXPECT_EQ(errorKindOf([&] { empty.transcribe(std::vector<float>(16000), state); }), ASRError::Kind::notInitialized);

    // The fused family has no separate encoder, so availability must not demand one for it; the v3
    // set without its encoder, below, is the opposite case.
    AsrManager fused(ASRConfig::defaultConfig(), load(AsrModelVersion::tdtCtc110m));
    EXPECT_TRUE(fused.isAvailable());
    EXPECT_EQ(fused.decoderLayerCount(), 1);

    AsrModels withoutEncoder = load(AsrModelVersion::v3);
    withoutEncoder.encoder.reset();
    EXPECT_FALSE(AsrManager(ASRConfig::defaultConfig(), withoutEncoder).isAvailable());

    AsrManager manager(ASRConfig::defaultConfig(), load(AsrModelVersion::v3));
    EXPECT_TRUE(manager.isAvailable());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // Cleaning up removes the models but keeps the vocabulary, so tokens obtained earlier can
    // still be turned into text.
    EXPECT_EQ(manager.convertTokensToText({asrtest::toneToken(0)}), "alpha");
    EXPECT_EQ(errorKindOf([&] { manager.transcribe(std::vector<float>(16000), state); }), ASRError::Kind::notInitialized);
}

TEST_F(AsrManagerTest, OnePassTranscribesTonesIntoWordsAndAdvancesTheCallersState) {
    AsrManager manager(ASRConfig::defaultConfig(), load(AsrModelVersion::v3));
    TdtDecoderState state;
    // The shortest accepted input is 4800 samples, or 0.3 s; one sample less is refused. Silence
    // of that length is valid input and simply yields no words.
    EXPECT_EQ(errorKindOf([&] { manager.transcribe(std::vector<float>(4799), state); }),
              ASRError::Kind::invalidAudioData);
    EXPECT_TRUE(manager.transcribe(std::vector<float>(4800), state).text.empty());

    // alpha at 0.8 s, delta at 3.2 s, echo at 6.4 s, each half a second long.
    std::vector<float> samples(std::size_t(8 * 16000));
    // The offsets are multiples of 1280, frames 10, 40 and 80, so the expected start times are
    // exact and need no rounding.
    asrtest::addTone(samples, 0, 12800, 8000);
    asrtest::addTone(samples, 3, 51200, 8000);
    asrtest::addTone(samples, 4, 102400, 8000);
    // The silent pass above already ran on this state, and the step count checked below is only
    // right when starting from a fresh one.
    state = TdtDecoderState();
    const ASRResult result = manager.transcribe(samples, state);
    EXPECT_EQ(result.text, "alpha delta echo");
    ASSERT_EQ(result.tokenTimings->size(), 3u);
    EXPECT_NEAR(result.tokenTimings->at(0).startTime, 0.8, 1e-9);
    EXPECT_NEAR(result.tokenTimings->at(1).startTime, 3.2, 1e-9);
    EXPECT_NEAR(result.tokenTimings->at(2).startTime, 6.4, 1e-9);
    EXPECT_DOUBLE_EQ(result.duration, 8.0);
    // The confidence is well above the fallback of 0.5, so it must come from the token confidences
    // themselves.
    EXPECT_GT(result.confidence, 0.9f);
    // The pass ran on the caller's state: priming plus one step per word.
    EXPECT_EQ(state.hiddenState->value(std::int64_t{0}), 4.0);
    EXPECT_EQ(state.lastToken, asrtest::toneToken(4));
    EXPECT_FALSE(state.timeJump);
}

TEST_F(AsrManagerTest, ProgressOnlyForInputsBeyondOnePass) {
    AsrManager manager(ASRConfig(16000, TdtConfig(), 1024, 1), load(AsrModelVersion::v3));
    auto stream = manager.transcriptionProgress();
    bool ended = false;
    // The opening 0.0 is there as soon as the stream is asked for, before any audio arrives.
    // Draining it here keeps it out of the next check.
    EXPECT_EQ(drained(*stream, ended), std::vector<double>{0.0});
    TdtDecoderState state;
    // 240000 samples, 15 s, are the most that fit in one pass. Such a call reports nothing and
    // leaves the stream open for a later, longer one.
    manager.transcribe(std::vector<float>(240000), state);
    EXPECT_TRUE(drained(*stream, ended).empty());
    EXPECT_FALSE(ended);

    // One sample more switches to chunks, which report up to 1.0 and then end the stream.
    manager.transcribe(std::vector<float>(240001), state);
    const auto values = drained(*stream, ended);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 1.0);
    EXPECT_TRUE(ended);
    // The next long transcription opens a new stream.
    EXPECT_NE(manager.transcriptionProgress(), stream);
}

TEST_F(AsrManagerTest, FamiliesDecodeWithTheirOwnBlankAndWidth) {
    std::vector<float> samples(std::size_t(3 * 16000));
    asrtest::addTone(samples, 1, 16000, 6400);
    for (AsrModelVersion version : {AsrModelVersion::v2, AsrModelVersion::tdtJa, AsrModelVersion::tdtCtc110m}) {
        AsrManager manager(ASRConfig::defaultConfig(), load(version));
        // The state must have as many layers as the decoder of the family: one for tdtCtc110m and
        // two for the others here.
        TdtDecoderState state(AsrModelVersions::decoderLayers(version));
        testsupport::ScopedLogSink log;
        // The German hint has no effect on these families, but it must not stop the transcription;
        // it is only mentioned in the log, with a wording of its own for tdtJa.
        EXPECT_EQ(manager.transcribe(samples, state, Language::german).text, "bravo") << toString(version);
        EXPECT_TRUE(log->contains(version == AsrModelVersion::tdtJa ? "Ignoring `language` hint for tdtJa"
                                                                          : "loaded model is " + toString(version) + "."));
    }
    AsrModels chinese = load(AsrModelVersion::v2);
    // Only the version label changes while the v2 models stay in place, which shows that the label
    // alone decides the refusal.
    chinese.version = AsrModelVersion::ctcZhCn;
    AsrManager manager(ASRConfig::defaultConfig(), chinese);
    TdtDecoderState state;
    try {
        manager.transcribe(samples, state);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
    }
}

TEST_F(AsrManagerTest, ScriptFilterOnlyForTheMultilingualFamily) {
    // A Cyrillic word's tone, slightly louder than alpha's: German keeps the Latin runner-up.
    std::vector<float> samples(std::size_t(3 * 16000));
    // Both tones cover the same samples, so the two words compete for the same frames and the
    // louder one wins unless a script filter rules it out.
    asrtest::addTone(samples, 5, 16000, 6400, 0.5f);
    asrtest::addTone(samples, 0, 16000, 6400, 0.3f);
    AsrManager manager(ASRConfig::defaultConfig(), load(AsrModelVersion::v3));
    TdtDecoderState state;
    EXPECT_EQ(manager.transcribe(samples, state).text, "привет");
    // Each pass starts afresh; otherwise the last token and hidden state of the previous pass
    // would carry over and the three results could not be compared.
    state.reset();
    EXPECT_EQ(manager.transcribe(samples, state, Language::german).text, "alpha");
    state.reset();
    EXPECT_EQ(manager.transcribe(samples, state, Language::russian).text, "привет");
}

TEST_F(AsrManagerTest, EncoderInputsComeFromThePreprocessorOrItsInputs) {
    const AsrModels models = load(AsrModelVersion::v3);
    auto array = [](std::vector<std::int64_t> shape) {
        return std::make_shared<platform::MLMultiArray>(std::move(shape), platform::MLMultiArrayDataType::float32);
    };
    auto preprocessorOutput = AsrManager::makeFeatureProvider({{"mel", array({1, 8, 188})}, {"mel_length", array({1})}});
    const auto fallback = AsrManager::makeFeatureProvider({{"audio_signal", array({1, 240000})}, {"audio_length", array({1})}});
    // The encoder also asks for audio_length, which the preprocessor did not give, so it is taken
    // from the fallback. The unused audio_signal is not carried over. The next comparison is on
    // the array pointers, so it must be the very same array.
    const auto filled = AsrManager::prepareEncoderInput(*models.encoder, preprocessorOutput, *fallback);
    EXPECT_EQ(filled->featureNames(), (std::set<std::string>{"audio_length", "mel", "mel_length"}));
    EXPECT_EQ(filled->featureValue("audio_length")->multiArrayValue(), fallback->featureValue("audio_length")->multiArrayValue());

    const auto complete =
        AsrManager::makeFeatureProvider({{"mel", array({1, 8, 188})}, {"mel_length", array({1})}, {"audio_length", array({1})}});
    // When nothing is absent the provider is returned itself, not rebuilt, which the pointer
    // comparison checks.
    EXPECT_EQ(AsrManager::prepareEncoderInput(*models.encoder, complete, *fallback), complete);

    // Here neither source has audio_length, and the error must name the input and list what both
    // sources offered.
    const auto bare = AsrManager::makeFeatureProvider({{"audio_signal", array({1, 240000})}});
    try {
        AsrManager::prepareEncoderInput(*models.encoder, preprocessorOutput, *bare);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Missing required encoder input: audio_length. Available inputs: mel, mel_length, "
                                   "fallback inputs: audio_signal");
    }
    // A later pair replaces an earlier one; a missing array removes the name.
    const auto replaced = AsrManager::makeFeatureProvider({{"a", array({1})}, {"a", array({2})}, {"b", array({1})}, {"b", nullptr}});
    EXPECT_EQ(replaced->featureNames(), std::set<std::string>{"a"});
    EXPECT_EQ(replaced->featureValue("a")->multiArrayValue()->shape(), std::vector<std::int64_t>{2});
}

TEST_F(AsrManagerTest, StreamingWindowsDropTheRepeatedStart) {
    AsrManager manager(ASRConfig::defaultConfig(), load(AsrModelVersion::v3));
    std::vector<float> window(std::size_t(4 * 16000));
    asrtest::addTone(window, 0, 16000, 6400);
    asrtest::addTone(window, 1, 32000, 6400);
    asrtest::addTone(window, 2, 48000, 6400);
    TdtDecoderState state;
    const auto first = manager.transcribeStreamingChunk(window, state, {}, false);
    EXPECT_EQ(first.tokenIds, (std::vector<std::int64_t>{100, 101, 102}));
    // The tones start at 1, 2 and 3 s, and frames are counted in steps of 1280 samples: 16000 /
    // 1280 = 12.5 gives 12, then 25, and 37.5 gives 37.
    EXPECT_EQ(first.timestamps, (std::vector<std::int64_t>{12, 25, 37}));
    state.reset();
    // The earlier tokens end in 100, 101 and the window begins with the same pair, so only 102 is
    // new. Timestamps and confidences must be cut by the same count, or they would no longer line
    // up with the tokens.
    const auto next = manager.transcribeStreamingChunk(window, state, {7, 100, 101}, true);
    EXPECT_EQ(next.tokenIds, std::vector<std::int64_t>{102});
    EXPECT_EQ(next.timestamps, std::vector<std::int64_t>{37});
    EXPECT_EQ(next.confidences.size(), 1u);
    // The sequence length describes the audio, 64000 / 1280 = 50 frames, and does not shrink when
    // tokens are removed.
    EXPECT_EQ(next.encoderSequenceLength, 50);

    // A window longer than one pass reaches the models unpadded and whole.
    std::vector<float> longWindow(std::size_t(20 * 16000));
    // Frame 230 starts at sample 294400, past the 240000 of one pass, so the word would be lost if
    // the window were cut. The 320000 samples give 250 frames.
    asrtest::addTone(longWindow, 7, 230 * 1280, 6400);
    state.reset();
    const auto whole = manager.transcribeStreamingChunk(longWindow, state, {}, true);
    EXPECT_EQ(whole.tokenIds, std::vector<std::int64_t>{asrtest::toneToken(7)});
    EXPECT_EQ(whole.timestamps, std::vector<std::int64_t>{230});
    EXPECT_EQ(whole.encoderSequenceLength, 250);
}

TEST_F(AsrManagerTest, BuffersAreConvertedToTheModelRateFirst) {
    AsrManager manager(ASRConfig::defaultConfig(), load(AsrModelVersion::v3));
    std::vector<float> tone(std::size_t(3 * 16000));
    asrtest::addTone(tone, 3, 12800, 6400);
    for (double rate : {16000.0, 48000.0}) {
        const platform::AVAudioFormat format(platform::AVAudioCommonFormat::pcmFormatFloat32, rate, 2, false);
        const auto frames = static_cast<std::uint32_t>(tone.size() * std::size_t(rate / 16000));
        platform::AVAudioPCMBuffer buffer(format, frames);
        // A new buffer has capacity but no valid frames, so the length has to be set for the
        // samples written below to count.
        buffer.setFrameLength(frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Raises the rate by repetition: at 48000 Hz the frames 0, 1 and 2 all read source
            // sample 0. Both channels get the same value, so mixing them to mono keeps the tone.
            const float value = tone[std::size_t(i * 16000.0 / rate)];
            buffer.floatChannelData()[0][i] = value;
            buffer.floatChannelData()[1][i] = value;
        }
        TdtDecoderState state;
        const ASRResult result = manager.transcribeBuffer(buffer, state);
        EXPECT_EQ(result.text, "delta") << rate;
        // The tolerance of 0.01 s, 160 samples at the model rate, allows for a converter that
        // returns slightly more or fewer samples.
        EXPECT_NEAR(result.duration, 3.0, 0.01) << rate;
    }
}
