/*
 * Checks the energy arithmetic of AudioProcessor and the bookkeeping of captured buffers without a
 * sound device. The static functions are given hand-made samples, while the CapturedBuffers tests
 * push buffers through processBuffer as a capture would. Each buffer adds its samples to the
 * stored audio and one energy record to the history, and the quietest recent record becomes the
 * reference for the next relative level. Results therefore depend on the order of the calls.
 */
#include "engine/core/audio/AudioProcessor.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using auralex::AudioProcessor;

TEST(Energy, relativeLevels) {
    struct Case {
        std::vector<float> samples;
        std::optional<float> reference;
        float level;
    };
    // The level is the position of the average between the reference and full scale, in decibels:
    // 20 * log10(0.01) is -40, and a missing reference counts as -60. With an infinite reference
    // the plain formula would divide infinity by infinity and give NaN, so 0 is expected instead.
    const Case cases[] = {
        {std::vector<float>(100, 0.01f), std::nullopt, 1.0f / 3.0f}, // (-40 + 60) / 60
        {std::vector<float>(100, 1.0f), 0.01f, 1.0f},               // full scale
        {std::vector<float>(100, 0.01f), 0.01f, 0.0f},              // at the reference
        {std::vector<float>(100, 0.001f), 0.01f, 0.0f},             // below it: clamped
        {std::vector<float>(100, 0.0f), 0.01f, 0.0f},               // silence
        {std::vector<float>(100, 1e-4f), 0.0f, 0.5f},               // reference 0 uses 1e-8: (-80 + 160) / 160
        {std::vector<float>(100, 0.1f), std::numeric_limits<float>::infinity(), 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(AudioProcessor::relativeEnergyLevel(c.samples, c.reference), c.level, 1e-5)
            << c.samples[0] << " against " << c.reference.value_or(-1);

    // The squares 0.09, 0.16, 0 and 0.25 sum to 0.5 over four samples. The smallest value is 0 and
    // not -0.4 because magnitudes are compared.
    const auto [avg, max, min] = AudioProcessor::energyStatistics({0.3f, -0.4f, 0.0f, 0.5f});
    EXPECT_NEAR(avg, std::sqrt(0.5f / 4.0f), 1e-6);
    EXPECT_FLOAT_EQ(max, 0.5f);
    EXPECT_FLOAT_EQ(min, 0.0f);
    EXPECT_NEAR(AudioProcessor::averageEnergy({3, 4}), std::sqrt(12.5f), 1e-5);
}

TEST(Energy, voiceInRecentEnergies) {
    // The energy of record i (0-based) is 0.5 when i is in `loud`, else 0.
    auto energies = [](std::size_t count, std::vector<std::size_t> loud) {
        std::vector<float> e(count, 0.0f);
        for (auto i : loud) e[i] = 0.5f;
        return e;
    };
    struct Case {
        const char* name;
        std::vector<float> energies;
        float seconds;
        bool voiced;
    };
    // A record stands for 0.1 seconds, so 2 seconds select 20 records and 5 seconds would select
    // 50, cut to those that exist. The newest ten are left out when enough remain: 20 leave 10 and
    // 25 leave 15. With five records even the last one is examined.
    const Case cases[] = {
        // 30 records, 2 s: the last 20 (10...29), of which the first 10 (10...19) are examined.
        {"first examined", energies(30, {10}), 2.0f, true},
        {"last examined", energies(30, {19}), 2.0f, true},
        {"past the examined", energies(30, {20}), 2.0f, false},
        {"before the recent", energies(30, {9}), 2.0f, false},
        // 25 records, 5 s: all 25 recent, the first 15 examined.
        {"15th of 25", energies(25, {14}), 5.0f, true},
        {"16th of 25", energies(25, {15}), 5.0f, false},
        {"fewer than 10", energies(5, {4}), 5.0f, true},
        {"no time", energies(5, {4}), 0.0f, false},
        {"negative time", energies(5, {4}), -1.0f, false},
    };
    // The threshold 0.3 lies between the two energies in use, 0 and 0.5.
    for (const auto& c : cases) EXPECT_EQ(AudioProcessor::detectVoiceInEnergy(c.energies, c.seconds, 0.3f), c.voiced) << c.name;
}

// The arguments after the signal are the number of frames, their length, the starting sample and
// the threshold.
TEST(Energy, frameVoiceActivityMeasuresEachFrame) {
    std::vector<float> signal(1000, 0.0f);
    std::fill(signal.begin() + 800, signal.end(), 0.5f);
    // The third frame begins at 800 and would end at 1200, but the signal has 1000 samples, so the
    // frame is judged on the 200 that exist. Starting at 400 in the next call shifts the loud part
    // to the second frame.
    EXPECT_EQ(AudioProcessor::frameVoiceActivity(signal, 3, 400, 0, 0.1f), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(AudioProcessor::frameVoiceActivity(signal, 2, 400, 400, 0.1f), (std::vector<bool>{false, true}));
    EXPECT_TRUE(AudioProcessor::frameVoiceActivity(signal, 0, 400, 0, 0.1f).empty());

    std::vector<float> speech(16000, 0.0f);
    std::fill(speech.begin() + 3200, speech.begin() + 6400, 0.3f);
    // The end of a range is exclusive: the last loud sample is 6399.
    EXPECT_EQ(AudioProcessor::voicedRanges(speech), (std::vector<std::pair<int64_t, int64_t>>{{3200, 6400}}));
}

TEST(CapturedBuffers, energyRecordsAndHistory) {
    AudioProcessor processor;
    std::vector<std::size_t> delivered;
    processor.setAudioBufferCallback([&](const std::vector<float>& samples) { delivered.push_back(samples.size()); });

    processor.processBuffer(std::vector<float>(1600, 0.01f)); // first buffer: no reference yet
    processor.processBuffer(std::vector<float>(1600, 0.01f)); // equal to the smallest avg
    processor.processBuffer(std::vector<float>(1600, 1.0f));  // full scale
    processor.processBuffer(std::vector<float>(1600, 0.1f));
    const auto records = processor.audioEnergy();
    ASSERT_EQ(records.size(), 4u);
    // The first record is 0, not the 1/3 that relativeEnergyLevel gives for the same samples when
    // no reference is passed.
    EXPECT_EQ(records[0].rel, 0.0f);
    EXPECT_EQ(records[1].rel, 0.0f);
    EXPECT_FLOAT_EQ(records[2].rel, 1.0f);
    EXPECT_NEAR(records[3].rel, 0.5f, 1e-5); // 0.1 between 0.01 and 1.0 in decibels
    EXPECT_FLOAT_EQ(records[2].max, 1.0f);
    EXPECT_EQ(processor.relativeEnergy().size(), 4u);
    EXPECT_EQ(processor.audioSampleCount(), 6400u);
    // The parentheses matter: they build four elements of 1600, where braces would build the two
    // elements 4 and 1600.
    EXPECT_EQ(delivered, (std::vector<std::size_t>(4, 1600)));
}

TEST(CapturedBuffers, referenceIsTheQuietestOfTheLastTwenty) {
    AudioProcessor processor;
    // Record 0 is the quietest of all; records 1...24 are louder. After 25 records the reference
    // comes from records 5...24 only.
    processor.processBuffer(std::vector<float>(160, 0.001f));
    // Record 0 leaves the window of twenty once twenty further records exist; these 24 go past
    // that point.
    for (int i = 1; i < 25; ++i) processor.processBuffer(std::vector<float>(160, 0.01f));
    processor.processBuffer(std::vector<float>(160, 0.1f));
    // Against 0.01: (−20 + 40) / 40 = 0.5; against 0.001 it would be 2/3.
    EXPECT_NEAR(processor.relativeEnergy().back(), 0.5f, 1e-5);
}

TEST(CapturedBuffers, progressLineAndPurge) {
    AudioProcessor processor;
    testsupport::LogCapture log;
    // The line appears when the total is an exact multiple of 32,000, which buffers of 1600 reach
    // at the 20th and 40th call.
    for (int i = 0; i < 41; ++i) processor.processBuffer(std::vector<float>(1600, 0.0f));
    // 32,000 and 64,000 samples exactly; not 65,600.
    EXPECT_EQ(log.count("Current audio size: "), 2u);
    EXPECT_EQ(log.count("Current audio size: 32000 samples, most recent buffer: 1600 samples, most recent energy: (0.0, 0.0, 0.0, 0.0)"), 1u);

    struct Case {
        int64_t keep;
        std::size_t left;
    };
    // Three distinct samples mark the tail, so that the purge to 3 can show that the newest
    // samples stay and the oldest go.
    processor.processBuffer({1.0f, 2.0f, 3.0f});
    const std::size_t count = processor.audioSampleCount();
    // The cases share one processor and run from the largest number to the smallest, since purged
    // samples do not come back. Asking to keep more than is stored changes nothing.
    for (const Case c : {Case{int64_t(count) + 5, count}, Case{int64_t(count), count}, Case{3, 3}, Case{0, 0}}) {
        processor.purgeAudioSamples(c.keep);
        EXPECT_EQ(processor.audioSampleCount(), c.left) << c.keep;
        if (c.left == 3) {
            EXPECT_EQ(processor.audioSamples(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
        }
    }
    // The 41 silent buffers and the short one each left a record.
    EXPECT_EQ(processor.audioEnergy().size(), 42u); // purging leaves the energies

    // The window of the progress line is at least 1.
    processor.setRelativeEnergyWindow(0);
    EXPECT_EQ(processor.relativeEnergyWindow(), 1);
}

} // namespace
