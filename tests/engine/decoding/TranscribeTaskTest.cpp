/*
 * Runs the whole transcription task on synthetic tones and checks segments, word times, fallbacks,
 * silence, language and progress. scriptedAudio makes the tones; Stages loads the feature
 * extractor, encoder and decoder and builds tasks on them; the decoder models answer from a fixed
 * script, so the expected text and times are known in advance. Tests change one thing at a time:
 * the decoder folder, the options, the length of the audio or the seeker. Seeks are counted in
 * samples and segment times in seconds.
 */
#include "DecodingFixtures.h"

#include "../core/LogLines.h"
#include "engine/core/models/AudioEncoder.h"
#include "engine/core/models/FeatureExtractor.h"
#include "engine/decoding/SegmentSeeker.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/decoding/TextDecoderContextPrefill.h"
#include "engine/decoding/TranscribeTask.h"
#include "tests/support/HubFiles.h"
#include "testing/TestPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

using namespace testsupport;
using auralex::DecodingOptions;
using auralex::TranscriptionSegment;

// Samples per second, so a seek of 400000 stands for 25 s.
constexpr int64_t rate = 16000;
const std::filesystem::path audioModels = testsupport::testModelsDir() / "engine-audio";

// 60 s in three parts whose tones pick the decoder's script rows: 300 Hz up to 25 s, 1200 Hz up
// to 55 s, 2500 Hz to the end.
std::vector<float> scriptedAudio(double seconds = 60.0) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // The tone depends on the time from the start, so shorter audio is a prefix of the full 60
        // s: 3 s or 20 s hold the 300 Hz tone alone.
        const double frequency = t < 25.0 ? 300.0 : t < 55.0 ? 1200.0 : 2500.0;
        samples[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequency * t));
    }
    return samples;
}

// The loaded models and tokenizer, which a test can share among several tasks. The constructor
// loads the models and then links the decoder to its prefill and tokenizer.
struct Stages {
    std::shared_ptr<auralex::FeatureExtractor> mel = std::make_shared<auralex::FeatureExtractor>();
    std::shared_ptr<auralex::AudioEncoder> encoder = std::make_shared<auralex::AudioEncoder>();
    std::shared_ptr<auralex::TextDecoder> decoder = std::make_shared<auralex::TextDecoder>();

    std::shared_ptr<const auralex::WhisperTokenizer> tokenizer;

    explicit Stages(const std::filesystem::path& decoderFolder, bool withPrefill = true,
                    std::shared_ptr<const auralex::WhisperTokenizer> tokenizer = scriptTokenizer())
        : tokenizer(std::move(tokenizer)) {
        mel->loadModel(audioModels / "MelSpectrogram.mlmodelc", platform::MLComputeUnits::cpuOnly, false);
        encoder->loadModel(audioModels / "AudioEncoder.mlmodelc", platform::MLComputeUnits::cpuOnly, false);
        decoder->loadModel(decoderFolder / "TextDecoder.mlmodelc", platform::MLComputeUnits::cpuOnly, false);
        // Without the prefill model the decoder has to take in the prompt itself; the scripted
        // result must be the same either way.
        if (withPrefill) {
            auto prefill = std::make_shared<auralex::TextDecoderContextPrefill>();
            prefill->loadModel(decoderFolder / "TextDecoderContextPrefill.mlmodelc", platform::MLComputeUnits::cpuOnly, false);
            decoder->setPrefillData(prefill);
        }
        // The constructor's parameter of the same name was moved from in the initialiser list and
        // is null by now, so "this->" is needed to reach the member.
        decoder->setTokenizer(this->tokenizer);
        // Comes after loading, as the size belongs to the loaded model. A size other than the
        // multilingual vocabulary's marks the decoder as English-only.
        decoder->setModelMultilingual(decoder->logitsSize() == ds::vocabularySize);
    }

    // Makes a new task on each call, so progress and callbacks start afresh while the loaded
    // models are reused. Without a seeker passed in, the task gets the real SegmentSeeker.
    std::unique_ptr<auralex::TranscribeTask> task(std::shared_ptr<auralex::SegmentSeeking> seeker = nullptr) const {
        auto made = std::make_unique<auralex::TranscribeTask>(
            auralex::TranscriptionTimings{}, nullptr, nullptr, encoder, mel,
            seeker ? seeker : std::make_shared<auralex::SegmentSeeker>(), decoder, tokenizer);
        // A fixed draw keeps attempts above temperature 0 repeatable.
        made->samplerRandomSource = [] { return 0.5; };
        return made;
    }
};

// Special tokens leave the text, so tests can compare plain words; the segments' token lists still
// hold them.
DecodingOptions textOptions() {
    DecodingOptions options;
    options.skipSpecialTokens = true;
    return options;
}

// The segments the script implies: window rows start at 0 s, 25 s and 55 s.
struct ExpectedSegment {
    // First sample of the window the segment was found in, whereas start and end count seconds
    // from the start of the audio.
    int64_t seek;
    float start, end;
    std::string text;
};
// A window starts where the text before it ended: the first window's text stops at 25 s, so the
// second has seek 25 * 16000 = 400000, and the third 55 * 16000 = 880000.
const std::vector<ExpectedSegment> scriptedSegments = {
    {0, 0.0f, 5.0f, " Hello world"},       {0, 5.0f, 12.4f, " How are you"},     {0, 12.4f, 25.0f, " I am fine."},
    {400000, 25.0f, 35.0f, " Good bye"},   {400000, 35.0f, 55.0f, " The end"},    {880000, 55.0f, 59.0f, " (hello)"},
};

// Ids must run on across windows without restarting. A wrong count ends this helper alone; the
// calling test goes on with its own checks.
void expectScriptedSegments(const std::vector<TranscriptionSegment>& segments) {
    ASSERT_EQ(segments.size(), scriptedSegments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].id, static_cast<int64_t>(i));
        EXPECT_EQ(segments[i].seek, scriptedSegments[i].seek) << i;
        EXPECT_NEAR(segments[i].start, scriptedSegments[i].start, 1e-3) << i;
        EXPECT_NEAR(segments[i].end, scriptedSegments[i].end, 1e-3) << i;
        EXPECT_EQ(segments[i].text, scriptedSegments[i].text) << i;
    }
}

TEST(TranscribeTask, TurnsSixtySecondsIntoTheScriptedSegmentsAcrossWindows) {
    for (bool withPrefill : {true, false}) {
        SCOPED_TRACE(withPrefill ? "with prefill" : "prompt fed through the decoder");
        Stages stages(scriptedModels(), withPrefill);
        auto task = stages.task();
        std::vector<std::vector<TranscriptionSegment>> windows;
        // Collects one batch per call. The lambda holds a reference, so the vector must outlive
        // the run.
        task->segmentDiscoveryCallback = [&windows](const std::vector<TranscriptionSegment>& segments) { windows.push_back(segments); };

        const auto samples = scriptedAudio();
        const auto result = task->run(samples, textOptions());

        expectScriptedSegments(result.segments());
        EXPECT_EQ(result.text(), "Hello world How are you I am fine. Good bye The end (hello)");
        EXPECT_EQ(result.language(), "en");
        // Two 30 s windows would cover the audio, but the first one's text stops at 25 s, so the
        // run needs three, from 0, 25 and 55 s.
        ASSERT_EQ(windows.size(), 3u);
        EXPECT_EQ(windows[0].size(), 3u);
        EXPECT_EQ(result.timings().totalDecodingWindows, 3);
        EXPECT_EQ(result.timings().totalDecodingFallbacks, 0);
        // Progress counts samples: 60 * 16000 = 960000 here.
        EXPECT_EQ(task->progress->totalUnitCount, static_cast<int64_t>(samples.size()));
        EXPECT_EQ(task->progress->completedUnitCount, task->progress->totalUnitCount);
        // The first window starts from "<|0.00|>" after the prompt.
        const auto first = result.segments().front();
        EXPECT_EQ(first.tokens.front(), ds::startOfTranscript);
        // Index 3, because the language and task tokens stand between the two.
        EXPECT_EQ(first.tokens[3], ds::timestamp(0));
    }
}

TEST(TranscribeTask, WordTimingsFollowTheAlignmentPeaks) {
    Stages stages(scriptedModels());
    auto options = textOptions();
    options.wordTimestamps = true;
    const auto result = stages.task()->run(scriptedAudio(), options);

    std::vector<std::string> words;
    // Words keep their leading space and any punctuation attached to them.
    for (const auto& word : result.allWords()) words.push_back(word.word);
    EXPECT_EQ(words, (std::vector<std::string>{" Hello", " world", " How", " are", " you", " I", " am", " fine.", " Good", " bye",
                                                " The", " end", " (hello)"}));
    // Each word's span holds the time its alignment peaks at (window start + script time).
    const std::vector<float> peaks = {0.5f, 1.5f, 6.0f, 7.0f, 8.0f, 13.0f, 14.0f, 15.0f, 26.0f, 27.0f, 37.0f, 39.0f, 56.0f};
    const auto all = result.allWords();
    ASSERT_EQ(all.size(), peaks.size());
    // Allows 0.02 s on both sides: " world" peaks at 1.5 s, so it must start by 1.52 s and end no
    // earlier than 1.48 s. Peaks in later windows include the window start, as in 25 + 1 = 26 s
    // for " Good".
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_LE(all[i].start, peaks[i] + 0.02f) << all[i].word;
        EXPECT_GE(all[i].end, peaks[i] - 0.02f) << all[i].word;
        EXPECT_GT(all[i].probability, 0.99f) << all[i].word;
        if (i > 0) {
            EXPECT_GE(all[i].start, all[i - 1].start) << all[i].word;
        }
    }
    // With word timing on, a segment must still last longer than zero.
    for (const auto& segment : result.segments()) EXPECT_GT(segment.end, segment.start);
}

TEST(TranscribeTask, RepetitiveOutputFallsBackThroughTheWholeScheduleAndKeepsTheLastAttempt) {
    Stages stages(repetitiveModels(), false);
    // Has to exist before the run to catch its lines.
    LogLines log(vantor::Logging::LogLevel::info);
    auto options = textOptions();
    options.sampleLength = 40; // plenty of repetition, few steps
    const auto samples = scriptedAudio(20.0);
    const auto result = stages.task()->run(samples, options);

    std::vector<std::string> fallbacks;
    for (const auto& line : log.lines)
        if (line.rfind("Fallback #", 0) == 0) fallbacks.push_back(line);
    ASSERT_EQ(fallbacks.size(), 6u);
    for (std::size_t i = 0; i < fallbacks.size(); ++i) {
        EXPECT_EQ(fallbacks[i], "Fallback #" + std::to_string(i + 1) + " (compressionRatioThreshold)");
    }
    EXPECT_EQ(result.timings().totalDecodingFallbacks, 6);
    ASSERT_EQ(result.segments().size(), 1u);
    EXPECT_FLOAT_EQ(result.segments()[0].temperature, 1.0f); // the last temperature's attempt stands
    // The attempt that stands still breaks the threshold that rejected the others: once the
    // temperatures are used up, the last result is kept and not dropped.
    EXPECT_GT(result.segments()[0].compressionRatio, 2.4f);
}

// Whisper's silence rule: a window whose start of transcript the model answers with the no-speech
// marker, and whose words it barely prefers, holds no speech; the same words without the marker are
// kept after the fallback makes the model sure of them. Default thresholds throughout.
TEST(TranscribeTask, AWindowTheModelCallsSilentYieldsNoText) {
    const auto samples = scriptedAudio(3.0);
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "unsure");
        const auto folder = testsupport::testModelsDir() / "engine-decoding" / (silent ? "silent" : "unsure");
        Stages stages(folder, false);
        const auto result = stages.task()->run(samples, textOptions());
        if (silent) {
            EXPECT_TRUE(result.segments().empty());
            EXPECT_EQ(result.text(), "");
            // Silence is no reason to decode again.
            EXPECT_EQ(result.timings().totalDecodingFallbacks, 0);
        } else {
            const auto segments = result.segments();
            ASSERT_EQ(segments.size(), 1u);
            EXPECT_EQ(result.text(), "Hello world How are you");
            EXPECT_LT(segments[0].noSpeechProb, 0.01f);
        }
    }
}

// The probability the window's first step gives the no-speech marker, against the score arithmetic
// of the scripted decoders: 20 for the chosen id, 0 for the other words and control tokens, -30 for
// the timestamps. Without the silence threshold the silent window keeps its segment to show it.
TEST(TranscribeTask, NoSpeechProbabilityIsTheMarkersShareAfterTheStartOfTranscript) {
    // Sum of the exponentials of the ids not chosen. Those before the timestamps score 0 and add
    // e^0 = 1 each, less one for the chosen id; the timestamps add e^-30 each, next to nothing.
    // The total is about 5e4.
    const double rest = static_cast<double>(ds::timeTokenBegin - 1) +
                        static_cast<double>(ds::vocabularySize - ds::timeTokenBegin) * std::exp(double{ds::unsureTimestampScore});
    const double chosen = std::exp(20.0);
    struct Case {
        const char* set;
        double expected;
    };
    // In the silent set the marker is the chosen id: e^20 is about 4.85e8, so its share is near
    // 0.9999. In the unsure set it is one of the ids scoring 0, with a share near 2e-9.
    for (const Case& c : {Case{"silent", chosen / (chosen + rest)}, Case{"unsure", 1.0 / (chosen + rest)}}) {
        SCOPED_TRACE(c.set);
        Stages stages(testsupport::testModelsDir() / "engine-decoding" / c.set, false);
        auto options = textOptions();
        options.noSpeechThreshold = std::nullopt;
        const auto result = stages.task()->run(scriptedAudio(3.0), options);
        const auto segments = result.segments();
        ASSERT_EQ(segments.size(), 1u);
        // The tolerance scales with the expected value; a fixed 1e-4 would accept 0 in place of
        // 2e-9.
        EXPECT_NEAR(segments[0].noSpeechProb, c.expected, 1e-4 * c.expected);
    }
}

// A decoder of the English-only vocabulary with the published tiny.en tokenizer: its timestamps
// count from "<|0.00|>" at 50363, so "<|1.00|>" (50413) ends the first segment at exactly 1 s.
TEST(TranscribeTask, EnglishOnlyTimestampsLandWhereWhisperPutsThem) {
    const auto tokenizer = std::make_shared<auralex::WhisperTokenizerWrapper>(
        auralex::BPETokenizer::load(testsupport::tinyEnglishHubFiles()));
    // Decoder and tokenizer must agree on the ids, so the default script tokenizer is replaced
    // here.
    Stages stages(testsupport::testModelsDir() / "engine-decoding" / "english", false, tokenizer);
    ASSERT_FALSE(stages.decoder->isModelMultilingual());
    const auto result = stages.task()->run(scriptedAudio(3.0), textOptions());
    const auto segments = result.segments();

    // The second segment ends 125 steps of 0.02 s after "<|0.00|>", at 2.5 s.
    const std::vector<ExpectedSegment> expected = {{0, 0.0f, 1.0f, " Hello world"}, {0, 1.0f, 2.5f, " How are"}};
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(segments[i].start, expected[i].start) << i;
        EXPECT_FLOAT_EQ(segments[i].end, expected[i].end) << i;
        EXPECT_EQ(segments[i].text, expected[i].text) << i;
    }
    // The prompt is the start of transcript and "<|0.00|>", as the English-only models learned it.
    const auto& first = segments.front().tokens;
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], ds::englishOnly::startOfTranscript);
    EXPECT_EQ(first[1], ds::englishOnly::timeTokenBegin);
    EXPECT_EQ(result.text(), "Hello world How are");
}

TEST(TranscribeTask, DetectsTheLanguageFromTheAudioAloneAfterAPrefill) {
    // The prefill is on by default, and this test depends on it: it fills the positions that
    // language detection must not see.
    Stages stages(scriptedModels());
    auto options = textOptions();
    options.detectLanguage = true;
    const auto result = stages.task()->run(scriptedAudio(20.0), options);
    // The script answers "de" at position 0; a step that also saw the prefilled positions would
    // answer "zh".
    EXPECT_EQ(result.language(), "de");
    // The detected language must also reach the prompt, whose second token names it.
    EXPECT_EQ(result.segments().front().tokens[1], ds::german);
}

// A seeker that never moves the seek: the loop must still get through the audio.
class StuckSeeker : public auralex::SegmentSeeker {
public:
    // Runs the real search for its segments but hands back the seek it was given.
    std::pair<int64_t, std::optional<std::vector<TranscriptionSegment>>> findSeekPointAndSegments(
        const auralex::DecodingResult& result, const DecodingOptions& options, int64_t count, int64_t seek, int64_t size,
        int64_t sampleRate, int64_t timeToken, int64_t specialToken, const auralex::WhisperTokenizer& tokenizer) override {
        auto found = SegmentSeeker::findSeekPointAndSegments(result, options, count, seek, size, sampleRate, timeToken, specialToken,
                                                             tokenizer);
        return {seek, found.second};
    }
};

TEST(TranscribeTask, AlwaysMovesOnAndRejectsAWindowSeekLimitThatCannotAdvance) {
    Stages stages(scriptedModels());
    const auto samples = scriptedAudio();
    const auto result = stages.task(std::make_shared<StuckSeeker>())->run(samples, textOptions());
    // With the seek stuck, the task steps over the full window of 480000 samples, so 60 s take two
    // windows, against three with the real seeker.
    EXPECT_EQ(result.timings().totalDecodingWindows, 2); // 0-30 s, 30-60 s

    // A limit of zero or less would hold the seek in place or move it back, so the run must end
    // with an error and not loop forever.
    for (int64_t limit : {0, -16000}) {
        auto options = textOptions();
        options.maxWindowSeek = limit;
        try {
            stages.task()->run(samples, options);
            FAIL() << "maxWindowSeek " << limit << " was accepted";
        } catch (const auralex::WhisperError& error) {
            EXPECT_EQ(error.kind(), auralex::WhisperError::Kind::transcriptionFailed);
        }
    }
    auto options = textOptions();
    // 48000 samples are 3 s. The script's first window would move on by 25 s, but the cap makes
    // windows start at multiples of 48000, which the last check relies on.
    options.maxWindowSeek = 48000;
    const auto capped = stages.task()->run(scriptedAudio(12.0), options);
    for (const auto& segment : capped.segments()) EXPECT_LT(segment.seek, 12 * rate);
    EXPECT_EQ(capped.segments().back().seek % 48000, 0);
}

TEST(TranscribeTask, ClipsOutsideTheAudioAndShortAudioGiveNoWindow) {
    Stages stages(scriptedModels());
    struct Case {
        std::size_t samples;
        std::vector<float> clips;
    };
    // No audio, 1 s of audio, a clip that starts after 10 s of audio have ended, and a clip that
    // ends before it starts. All four give an empty result in the default language, not an error.
    for (const auto& c : std::vector<Case>{{0, {}}, {16000, {}}, {160000, {20.0f, 30.0f}}, {160000, {8.0f, 2.0f}}}) {
        auto options = textOptions();
        options.clipTimestamps = c.clips;
        const auto result = stages.task()->run(std::vector<float>(c.samples, 0.0f), options);
        EXPECT_TRUE(result.segments().empty()) << c.samples;
        EXPECT_EQ(result.text(), "") << c.samples;
        EXPECT_EQ(result.language(), "en") << c.samples;
    }
}

// The script times its segments for a 30 s window whatever the audio holds: a 5 s chunk would
// otherwise end at 25 s. Segment and word times stay inside the audio (the clip, when one is given).
TEST(TranscribeTask, SegmentAndWordTimesStayInsideTheAudio) {
    Stages stages(scriptedModels());
    struct Case {
        const char* name;
        double seconds;
        // Start and end in seconds; a start without an end runs to the end of the audio, as with
        // 47.3 s in 52 s.
        std::vector<float> clips;
        float end;
    } cases[] = {
        {"5 s of audio", 5.0, {}, 5.0f},
        {"a clip of 0 to 3 s in 60 s", 60.0, {0.0f, 3.0f}, 3.0f},
        {"a clip of 47.3 s to the end of 52 s", 52.0, {47.3f}, 52.0f},
    };
    for (const auto& c : cases) {
        for (bool words : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (words ? ", with words" : ""));
            auto options = textOptions();
            options.clipTimestamps = c.clips;
            options.wordTimestamps = words;
            // The script times the first segment of the 1200 Hz row at 0 to 10 s of its window:
            // from 47.3 s it would end at 57.3 s and must be cut to 52 s.
            const auto result = stages.task()->run(scriptedAudio(c.seconds), options);
            ASSERT_FALSE(result.segments().empty());
            for (const auto& segment : result.segments()) {
                EXPECT_LE(segment.end, c.end + 1e-4f) << segment.text;
                EXPECT_LE(segment.start, segment.end) << segment.text;
                // Without word timing the list is unset, and the empty default skips the loop.
                for (const auto& word : segment.words.value_or(std::vector<auralex::WordTiming>{})) {
                    EXPECT_LE(word.end, c.end + 1e-4f) << word.word;
                    EXPECT_LE(word.start, word.end) << word.word;
                }
            }
            // The upper bounds alone would also hold if the times were cut too short.
            EXPECT_NEAR(result.segments().back().end, c.end, 1e-3f) << "the last segment reaches the audio's end";
        }
    }
}

TEST(TranscribeTask, ProgressCallbackCanEndAnAttemptAndSeesTheWindowNumber) {
    Stages stages(scriptedModels());
    auto task = stages.task();
    // Reports can come from another thread and after run has returned, so the mutex guards the
    // list, and both must outlive the last report.
    std::mutex mutex;
    std::vector<int64_t> windowIds;
    const auto result = task->run(scriptedAudio(), textOptions(), [&](const auralex::TranscriptionProgress& progress) {
        std::lock_guard lock(mutex);
        windowIds.push_back(progress.windowId);
        // False ends the attempt now running; the run itself still returns a result.
        return std::optional<bool>(false);
    });
    // Wait first, lock second: with the mutex held here, a report blocked on it could not finish
    // and the wait would not end.
    stages.decoder->waitForProgressReports();
    std::lock_guard lock(mutex);
    ASSERT_FALSE(windowIds.empty());
    EXPECT_EQ(windowIds.front(), 0);
    // Numbers may repeat within a window but must not go back.
    EXPECT_TRUE(std::is_sorted(windowIds.begin(), windowIds.end()));
    // Stopping early cuts the windows short, but the run still returns segments.
    EXPECT_FALSE(result.segments().empty());
    EXPECT_LT(result.segments().size(), scriptedSegments.size());
}

} // namespace
