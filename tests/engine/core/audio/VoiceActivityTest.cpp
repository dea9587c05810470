#include "engine/core/audio/EnergyVAD.h"

#include <gtest/gtest.h>

namespace {

using auralex::EnergyVAD;
using auralex::VoiceActivityDetector;
using Range = VoiceActivityDetector::SampleRange;

// A detector whose flags are given, to test the base class's range logic alone.
class ScriptedDetector : public VoiceActivityDetector {
public:
    explicit ScriptedDetector(std::vector<bool> flags) : VoiceActivityDetector(16000, 1600, 0), flags_(std::move(flags)) {}
    std::vector<bool> voiceActivity(const std::vector<float>&) const override { return flags_; }

private:
    std::vector<bool> flags_;
};

std::vector<float> framesAt(std::initializer_list<float> levels, std::size_t frameLength = 1600) {
    std::vector<float> samples;
    for (float level : levels) samples.insert(samples.end(), frameLength, level);
    return samples;
}

TEST(EnergyVAD, framesAndThreshold) {
    const EnergyVAD vad;
    EXPECT_EQ(vad.frameLengthSamples(), 1600);
    EXPECT_EQ(vad.frameOverlapSamples(), 0);
    EXPECT_FLOAT_EQ(vad.energyThreshold(), 0.02f);
    EXPECT_FLOAT_EQ(vad.frameIndexToSeconds(10), 1.0f);
    EXPECT_EQ(vad.frameIndexToSampleIndex(3), 4800);

    struct Case {
        std::vector<float> samples;
        std::vector<bool> flags;
    };
    const Case cases[] = {
        {{}, {}},
        {std::vector<float>(16000, 0.5f), std::vector<bool>(10, true)},
        // 1601 samples: two frames, the second is the single last sample.
        {[] { auto s = std::vector<float>(1600, 0.0f); s.push_back(0.9f); return s; }(), {false, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(vad.voiceActivity(c.samples), c.flags) << c.samples.size() << " samples";

    // Exactly at the threshold is unvoiced; just above is voiced (0.25 squares and roots exactly).
    const EnergyVAD quarter(16000, 1600, 0, 0.25f);
    EXPECT_EQ(quarter.voiceActivity(framesAt({0.25f, 0.2501f, 0.0f})), (std::vector<bool>{false, true, false}));
}

TEST(EnergyVAD, overlapReachesIntoTheNextFrame) {
    // Frame 0 is silent itself, but its 800-sample overlap reaches the loud frame 1.
    const EnergyVAD vad(16000, 1600, 800, 0.02f);
    EXPECT_EQ(vad.voiceActivity(framesAt({0.0f, 0.5f, 0.0f})), (std::vector<bool>{true, true, false}));
    const auto fromSeconds = EnergyVAD::fromSeconds(16000, 0.1f, 0.05f, 0.02f);
    EXPECT_EQ(fromSeconds.frameOverlapSamples(), 800);
}

TEST(VoiceActivityDetector, longestSilence) {
    const ScriptedDetector detector({});
    struct Case {
        std::vector<bool> flags;
        std::optional<Range> silence;
    };
    const Case cases[] = {
        {{true, false, false, true, false, false, true}, Range{1, 3}},
        {{false, false}, Range{0, 2}},
        {{true, false, true, false, false, false}, Range{3, 6}},
        {{true, true}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detector.findLongestSilence(c.flags), c.silence);
}

TEST(VoiceActivityDetector, activeChunksFollowTheFlags) {
    const ScriptedDetector detector({false, true, true, false, true});
    EXPECT_EQ(detector.calculateActiveChunks(std::vector<float>(8000)), (std::vector<Range>{{1600, 4800}, {6400, 8000}}));
    // A last frame shorter than the others ends at the signal's end.
    const ScriptedDetector tail({true, true});
    EXPECT_EQ(tail.calculateActiveChunks(std::vector<float>(2000)), (std::vector<Range>{{0, 2000}}));
    // The energy detector finds the loud frames of a real signal.
    EXPECT_EQ(EnergyVAD().calculateActiveChunks(framesAt({0.0f, 0.3f, 0.3f, 0.0f, 0.3f})),
              (std::vector<Range>{{1600, 4800}, {6400, 8000}}));
}

} // namespace
