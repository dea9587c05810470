/*
 * Checks how per-chunk speech probabilities become speech segments, first as sample ranges from a
 * static function, then as segments in seconds, then as slices of audio, and last from a WAV file
 * run through a test model. Most cases hand in made-up probabilities and need no model.
 * Probabilities are laid out in chunks of 4096 samples, and the expected borders follow from chunk
 * borders, the padding of 1600 samples and the total length.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VadTestModels.h"
#include "platform/audio/WavWriter.h"
#include "testing/TempDir.h"
#include "toolkit/asr/vad/VadManager.h"

using namespace sonexa;

namespace {

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
// Samples per chunk. Chunk k covers k * C up to (k + 1) * C, which is how the expected ranges
// below are written.
constexpr std::int64_t C = 4096;

// `count` copies of p.
std::vector<float> run(std::size_t count, float p) { return std::vector<float>(count, p); }
// Takes the left side by value and appends to that copy, so run(5, 0.9f) + run(20, 0.1f) reads in
// time order and leaves its operands unchanged.
std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// 60 speech chunks with the given chunks replaced.
std::vector<float> speechWith(std::initializer_list<std::pair<std::size_t, float>> replaced) {
    // 60 * 4096 = 245760 samples, or 15.36 s, which is more than the default maximum of 14 s, so
    // an unbroken region has to be split.
    std::vector<float> p = run(60, 0.9f);
    for (const auto& [chunk, value] : replaced) p[chunk] = value;
    return p;
}

// Accepts lambdas without captures, since it takes a plain function pointer; a null pointer
// returns the defaults.
VadSegmentationConfig configured(void (*change)(VadSegmentationConfig&)) {
    VadSegmentationConfig config;
    if (change) change(config);
    return config;
}

} // namespace

TEST(VadSegmentationTest, SpeechRegionsFromChunkProbabilities) {
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        // May end inside the last chunk. With 2 * C + 2000, speech from chunk 2 has 2000 samples
        // left, fewer than the minimum of 2400, and is dropped.
        std::int64_t total;
        VadSegmentationConfig config;
        // Sample ranges whose end is exclusive: after a cut without a gap, the same number ends
        // one region and starts the next.
        Pairs expected;
    };
    // With thresholds of 0.85 and 0.70, five speech chunks end at 20480, and the padding makes
    // that 22080; the start cannot go below 0. An overlong region is split at a silence inside it:
    // chunk 20 covers 81920 to 86016, so the parts end at 83520 and resume at 84416. A silence at
    // 0.5 is a weaker split point than one at 0.1, because 0.5 lies above the split threshold of
    // 0.3. With no usable silence the cut falls on a chunk border, 53 * C = 217088, below the
    // 224000 samples of the maximum.
    const Case cases[] = {
        {"speech ended by 12288 samples of silence, padded", run(5, 0.9f) + run(20, 0.1f), 25 * C, {},
         {{0, 22080}}},
        {"an overlong region is split at its silence", speechWith({{20, 0.1f}}), 60 * C, {},
         {{0, 83520}, {84416, 245760}}},
        {"speech starting in the last chunk with fewer than 2400 samples left", run(2, 0.1f) + run(1, 0.9f),
         2 * C + 2000, {}, {}},
        {"one speech chunk is long enough", run(1, 0.9f) + run(5, 0.1f), 6 * C, {}, {{0, 5696}}},
        {"between the thresholds: no silence opens", run(1, 0.9f) + run(6, 0.75f) + run(1, 0.9f), 8 * C, {},
         {{0, 8 * C}}},
        {"between the thresholds: an open silence stays open", {0.9f, 0.1f, 0.75f, 0.75f, 0.1f, 0.1f}, 6 * C, {},
         {{0, 5696}}},
        {"a region open at the end ends at the last sample", {0.1f, 0.9f, 0.9f}, 2 * C + 3000, {},
         {{C - 1600, 2 * C + 3000}}},
        {"an infinite maximum never splits", speechWith({{20, 0.1f}}), 60 * C,
         configured([](VadSegmentationConfig& c) { c.maxSpeechDuration = std::numeric_limits<double>::infinity(); }),
         {{0, 60 * C}}},
        {"a gap narrower than two paddings is shared half and half", {0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f}, 6 * C,
         configured([](VadSegmentationConfig& c) {
             // 0.25 s is 4000 samples, so the two silent chunks, 8192 samples, end the first
             // region. Two paddings of 4800 need 9600 and would overlap, so each side gets 4096
             // and the regions meet at 3 * C.
             c.minSilenceDuration = 0.25;
             c.speechPadding = 0.3;
         }),
         {{0, 3 * C}, {3 * C, 6 * C}}},
        {"too short for the minimum speech", run(1, 0.9f) + run(4, 0.1f), 5 * C,
         configured([](VadSegmentationConfig& c) { c.minSpeechDuration = 0.3; }), {}},
        {"the quiet silence is preferred to a longer louder one", speechWith({{10, 0.5f}, {11, 0.5f}, {30, 0.1f}}),
         60 * C, {}, {{0, 30 * C + 1600}, {31 * C - 1600, 60 * C}}},
        {"without a quiet one, the longest silence", speechWith({{10, 0.5f}, {11, 0.5f}, {30, 0.5f}}), 60 * C, {},
         {{0, 10 * C + 1600}, {12 * C - 1600, 60 * C}}},
        {"without a quiet one and without the longest rule, the latest silence",
         speechWith({{10, 0.5f}, {11, 0.5f}, {30, 0.5f}}), 60 * C,
         configured([](VadSegmentationConfig& c) { c.useMaxPossibleSilenceAtMaxSpeech = false; }),
         {{0, 30 * C + 1600}, {31 * C - 1600, 60 * C}}},
        // Nothing of the continuous speech is left out: the next region starts at the cut.
        {"continuous speech is cut at the maximum without a gap", run(60, 0.9f), 60 * C, {},
         {{0, 53 * C}, {53 * C, 60 * C}}},
        {"a silence no longer than the minimum candidate is no split point", speechWith({{20, 0.1f}}), 60 * C,
         configured([](VadSegmentationConfig& c) { c.minSilenceAtMaxSpeech = 0.3; }),
         {{0, 53 * C}, {53 * C, 60 * C}}},
        {"no chunks", {}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0.85 is the detector's threshold, given separately from the configuration. A probability
        // of 0.75 then neither starts speech nor opens a silence.
        EXPECT_EQ(VadManager::buildSpeechSegments(c.probabilities, c.total, c.config, 0.85f), c.expected);
    }
}

TEST(VadSegmentationTest, ResultsBecomeSegmentsInSecondsWithTheConfiguredThresholds) {
    // A null model is enough here, because segmenting finished results does not run the detector.
    const VadManager manager(VadConfig::defaultConfig(), nullptr);
    const auto results = [](std::vector<float> probabilities) {
        std::vector<VadResult> out;
        // The flag stays false even for speech chunks, so the segments found below have to come
        // from the probabilities.
        for (float p : probabilities) out.push_back(VadResult{p, false, 0, VadState::initial()});
        return out;
    };
    const auto firstExample = results(run(5, 0.9f) + run(20, 0.1f));
    // 22080 / 16000 = 1.38, the first sample range of the previous test in seconds.
    EXPECT_EQ(manager.segmentSpeechFromResults(firstExample, 25 * C), (std::vector<VadSegment>{{0.0, 1.38}}));
    EXPECT_EQ(manager.segmentSpeechFromResults(results(speechWith({{20, 0.1f}})), 60 * C),
              (std::vector<VadSegment>{{0.0, 83520 / 16000.0}, {84416 / 16000.0, 15.36}}));
    EXPECT_TRUE(manager.segmentSpeechFromResults({}, 1000).empty());
    // Without any samples there is no segment, even though the results contain speech.
    EXPECT_TRUE(manager.segmentSpeechFromResults(firstExample, 0).empty());

    // A negative threshold of 0.3 makes 0.45 the speech threshold; the detector's 0.85 is not used.
    const auto moderate = results(run(3, 0.5f));
    // The probability 0.5 lies below the default 0.85, so nothing is found until a configuration
    // or a detector with a lower threshold is used.
    EXPECT_TRUE(manager.segmentSpeechFromResults(moderate, 3 * C).empty());
    VadSegmentationConfig config;
    config.negativeThreshold = 0.3f;
    EXPECT_EQ(manager.segmentSpeechFromResults(moderate, 3 * C, config),
              (std::vector<VadSegment>{{0.0, 3 * C / 16000.0}}));
    // The detector's own threshold applies without one.
    VadConfig relaxed;
    relaxed.defaultThreshold = 0.5f;
    EXPECT_EQ(VadManager(relaxed, nullptr).segmentSpeechFromResults(moderate, 3 * C),
              (std::vector<VadSegment>{{0.0, 3 * C / 16000.0}}));
}

TEST(VadSegmentationTest, SegmentAudioIsCutFromTheSamplesWithinTheirBounds) {
    std::vector<float> samples(32);
    // Each sample holds its own index, so a slice taken from the wrong place differs in content
    // and not just in length.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i);
    constexpr double infinity = std::numeric_limits<double>::infinity();
    const std::vector<VadSegment> segments = {
        {0.0, 0.001}, {std::nan(""), infinity}, {-1.0, 0.0005}, {2.0, 1.0}, {0.0005, 0.0005}};
    // Returns one slice per segment, empty ones included, so indices match the input. 0.001 s is
    // 16 samples and 0.0005 s is 8. A NaN or negative start becomes 0, an infinite end stops at
    // the last sample, and a reversed or zero-length segment gives an empty slice.
    const auto slices = VadManager::extractSegmentAudio(segments, samples);
    ASSERT_EQ(slices.size(), 5u);
    EXPECT_EQ(slices[0], std::vector<float>(samples.begin(), samples.begin() + 16));
    EXPECT_EQ(slices[1], samples);
    EXPECT_EQ(slices[2], std::vector<float>(samples.begin(), samples.begin() + 8));
    EXPECT_TRUE(slices[3].empty());
    EXPECT_TRUE(slices[4].empty());
}

TEST(VadSegmentationTest, BurstsInAWavFileAreFoundWithTheirPadding) {
    // 1 s silence, a 1.5 s tone, 2 s silence, a 1 s tone, 1 s silence.
    std::vector<float> samples(104000, 0.0f);
    // The gap of 32000 samples is well above the 12000 needed to end a region, so the bursts stay
    // separate even after widening to chunk borders.
    const std::pair<std::int64_t, std::int64_t> bursts[] = {{16000, 40000}, {72000, 88000}};
    for (const auto& [from, to] : bursts) vadtest::addTone(samples, from, to - from);
    testsupport::TempDir folder;
    const auto file = folder.path() / "bursts.wav";
    platform::WavWriter::writeFile(file, samples.data(), samples.size(), 16000, 1);

    VadManager manager(VadConfig::defaultConfig(), vadtest::model());
    const auto results = manager.processFile(file);
    const auto segments = manager.segmentSpeechFromResults(results, std::int64_t(samples.size()));
    ASSERT_EQ(segments.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // Each burst from the start of its first chunk to the end of its last, widened by 1600.
        const auto [from, to] = bursts[k];
        // Integer division rounds down to the chunk border: 16000 / 4096 = 3, so the first segment
        // starts at 12288 - 1600 = 10688. Adding C - 1 rounds the end up: 40000 lies in chunk 9,
        // so it ends at 40960 + 1600 = 42560.
        EXPECT_EQ(segments[k].startSample(), from / C * C - 1600);
        EXPECT_EQ(segments[k].endSample(), (to + C - 1) / C * C + 1600);
    }

    // The same from samples, and the audio of each segment.
    EXPECT_EQ(manager.segmentSpeech(samples), segments);
    const auto audio = manager.segmentSpeechAudio(samples);
    ASSERT_EQ(audio.size(), 2u);
    // The slice includes the padding on both sides, so its length is that of the segment and not
    // that of the tone.
    EXPECT_EQ(std::int64_t(audio[1].size()), segments[1].sampleCount());
    EXPECT_EQ(audio[1].front(), samples[std::size_t(segments[1].startSample())]);
}
