/*
 * Tests three filters that change a sample buffer in place, a high pass, a low pass and a high
 * shelf, and the process function that chains them. Small signals with known answers, such as a
 * constant, a step and an impulse, expose the filters' coefficients and starting state. Buffers
 * that are too short and rates or frequencies that make no sense have to leave the samples as they
 * were. Exact comparison is used where nothing may differ, and a tolerance where rounding enters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "toolkit/tts/common/AudioPostProcessor.h"

using namespace sonexa;
namespace A = sonexa::AudioPostProcessor;

namespace {
std::vector<float> ramp(std::size_t n) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = std::sin(0.37f * static_cast<float>(i)) * 0.5f;
    return samples;
}

// The shelf's normalised b0 at 24 kHz, 6 kHz, -3 dB, computed as the filter defines it.
float shelfB0() {
    // The amplitude is 10^(dB / 40), here about 0.841. Inside this function the local A hides the
    // namespace alias of the same name.
    const float A = std::pow(10.0f, -3.0f / 40.0f);
    // 6 kHz at 24 kHz is a quarter turn, so the cosine is close to 0, numerator and denominator
    // nearly cancel, and b0 comes out close to A, about 0.841.
    const float w0 = (6.283185f * 6000.0f) / 24000.0f;
    const float alpha = std::sin(w0) / 1.414f;
    const float beta = alpha * (std::sqrt(A) + std::sqrt(A));
    const float c = std::cos(w0);
    return A * ((A + 1) + (A - 1) * c + beta) / ((A + 1) - (A - 1) * c + beta);
}
} // namespace

TEST(AudioPostProcessorTest, ShortBuffersAreLeftAlone) {
    std::vector<float> one{0.7f};
    A::applyHighPass(one, 24000, 80);
    A::applyLowPass(one, 24000, 10000);
    A::applyHighShelf(one, 24000, 6000, -3);
    EXPECT_EQ(one, std::vector<float>{0.7f});
    std::vector<float> two{0.5f, 0.5f};
    // The shelf leaves two samples alone, while the high pass and low pass already work on two.
    A::applyHighShelf(two, 24000, 6000, -3);
    EXPECT_EQ(two, (std::vector<float>{0.5f, 0.5f}));
    A::applyHighPass(two, 24000, 80);
    EXPECT_EQ(two, (std::vector<float>{0.5f, 0.0f}));
    // The first sample passes through and seeds the filter, so the second falls only part of the
    // way from 1 to 0.
    std::vector<float> low{1.0f, 0.0f};
    A::applyLowPass(low, 24000, 10000);
    EXPECT_EQ(low[0], 1.0f);
    EXPECT_GT(low[1], 0.0f);
    EXPECT_LT(low[1], 1.0f);
}

TEST(AudioPostProcessorTest, HighPassRemovesAConstantFromTheSecondSample) {
    std::vector<float> constant(100, 0.25f);
    A::applyHighPass(constant, 24000, 80);
    EXPECT_EQ(constant[0], 0.25f);
    // The filter's past output has to start at zero and not at the first sample; starting at 0.25
    // would give about 0.245 here and then a slow decay.
    for (std::size_t i = 1; i < constant.size(); ++i) ASSERT_EQ(constant[i], 0.0f) << i;
    // The coefficient the synthesizers rely on at 24 kHz and 80 Hz.
    std::vector<float> step{0.0f, 1.0f};
    // A step from 0 to 1 returns the coefficient itself: RC / (RC + dt), with RC = 1 / (2π · 80)
    // and dt = 1 / 24000, is about 0.97949.
    A::applyHighPass(step, 24000, 80);
    EXPECT_NEAR(step[1], 0.9794857f, 1e-6f);
}

TEST(AudioPostProcessorTest, LowPassKeepsAConstant) {
    // The constant holds from the first sample only because the filter starts from that sample;
    // starting from zero would produce a ramp.
    std::vector<float> constant(200, -0.4f);
    A::applyLowPass(constant, 24000, 10000);
    for (const float value : constant) ASSERT_NEAR(value, -0.4f, 1e-6f);
}

TEST(AudioPostProcessorTest, ShelfImpulseStartsWithB0AndZeroGainIsIdentity) {
    std::vector<float> impulse(16, 0.0f);
    impulse[0] = 1.0f;
    A::applyHighShelf(impulse, 24000, 6000, -3);
    EXPECT_FLOAT_EQ(impulse[0], shelfB0());
    EXPECT_LT(impulse[0], 1.0f); // a cut lowers the high band an impulse is full of
    const std::vector<float> original = ramp(500);
    std::vector<float> samples = original;
    // At 0 dB the amplitude is 1, so the shelf's numerator and denominator are equal and only
    // rounding can move a sample.
    A::applyHighShelf(samples, 24000, 6000, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], original[i], 1e-6f) << i;
}

TEST(AudioPostProcessorTest, ProcessChainsTheFiltersItIsAskedFor) {
    const std::vector<float> original = ramp(300);
    auto highPassed = original;
    A::applyHighPass(highPassed, 24000, 80);
    // Only a negative gain switches the shelf on. NaN fails a less-than test, so it ends up with
    // the high pass alone, like 0 and 2.
    for (const float gain : {0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        auto samples = original;
        A::process(samples, 24000, gain, false);
        EXPECT_EQ(samples, highPassed) << gain;
    }
    // The order is high pass, shelf, low pass. The comparison below is exact, so swapping two
    // filters could fail it through rounding alone.
    auto expected = highPassed;
    A::applyHighShelf(expected, 24000, 6000, -3);
    A::applyLowPass(expected, 24000, 10000);
    auto samples = original;
    A::process(samples, 24000, -3, true);
    EXPECT_EQ(samples, expected);
}

TEST(AudioPostProcessorTest, MeaninglessRatesAndFrequenciesChangeNothing) {
    const std::vector<float> original = ramp(64);
    struct Case {
        float rate, frequency;
    };
    // 12000 is half the 24000 rate, and that limit itself is already refused, not just what lies
    // above it.
    for (const Case c : {Case{0, 80}, Case{-24000, 80}, Case{24000, 12000}, Case{24000, 20000}, Case{24000, 0},
                         Case{std::numeric_limits<float>::quiet_NaN(), 80}}) {
        auto high = original, low = original, shelf = original;
        A::applyHighPass(high, c.rate, c.frequency);
        A::applyLowPass(low, c.rate, c.frequency);
        A::applyHighShelf(shelf, c.rate, c.frequency, -3);
        // NaN never equals itself, so these comparisons also fail if a filter lets a NaN rate
        // reach the samples.
        EXPECT_EQ(high, original) << c.rate << " " << c.frequency;
        EXPECT_EQ(low, original) << c.rate << " " << c.frequency;
        EXPECT_EQ(shelf, original) << c.rate << " " << c.frequency;
    }
}
