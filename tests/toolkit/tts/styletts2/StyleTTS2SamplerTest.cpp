/*
 * Checks the sampler's noise levels and its loop around a denoiser supplied by the caller, with
 * lambdas in place of a model. The levels they record, their call counts and the errors they throw
 * show how sampling moves from the highest level down to zero.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/tts/styletts2/StyleTTS2Error.h"
#include "toolkit/tts/styletts2/StyleTTS2Sampler.h"

namespace sonexa {
namespace {

// Runs from -2 to 1.984375 in steps of 1/64, values a float holds exactly.
std::vector<float> rampNoise() {
    std::vector<float> noise(256);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<float>(i) / 64.0f - 2.0f;
    return noise;
}

TEST(StyleTTS2SamplerTest, KarrasScheduleMatchesReferenceLevels) {
    // n steps give n + 1 levels, from the maximum down to the minimum and then a closing 0. With
    // one step there is no room for the minimum, so only 3 and 0 remain.
    EXPECT_EQ(StyleTTS2Sampler::karrasSchedule(5, 1e-4f, 3.0f, 9.0f),
              (std::vector<float>{3.0f, 0.557914853f, 0.0703622401f, 0.00475781504f, 9.99999975e-05f, 0.0f}));
    EXPECT_EQ(StyleTTS2Sampler::karrasSchedule(1, 1e-4f, 3.0f, 9.0f), (std::vector<float>{3.0f, 0.0f}));
    EXPECT_EQ(StyleTTS2Sampler::karrasSchedule(2, 1e-4f, 3.0f, 9.0f), (std::vector<float>{3.0f, 9.99999975e-05f, 0.0f}));
}

TEST(StyleTTS2SamplerTest, CallsDenoiserAtLevelsAndRoundedMidpoints) {
    std::vector<float> levels;
    const auto identity = [&](const std::vector<float>& x, float sigma) {
        EXPECT_EQ(x.size(), 256u);
        levels.push_back(sigma);
        return x;
    };
    const auto noise = rampNoise();
    const auto result = StyleTTS2Sampler::sample(5, noise, identity);
    // Levels alternate with the geometric mean of neighbours: sqrt(3 * 0.5579) is about 1.2937.
    // The last step goes to 0 and has no midpoint, so five steps make nine calls.
    EXPECT_EQ(levels, (std::vector<float>{3.0f, 1.29373276f, 0.557914853f, 0.198131621f, 0.0703622401f,
                                          0.0182967354f, 0.00475781504f, 0.000689769164f, 9.99999975e-05f}));
    // An identity denoiser has no slope: the result is the scaled noise.
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(result[i], noise[i] * 3.0f);
}

TEST(StyleTTS2SamplerTest, ZeroDenoiserLandsOnZeroAndLongEstimatesAreCut) {
    // Returns 300 values where 256 are needed; the surplus is ignored. With a zero estimate the
    // slope is x / 3, and moving from level 3 to 0 gives x - 3 * (x / 3), zero but for rounding.
    const auto zeros = [](const std::vector<float>&, float) { return std::vector<float>(300, 0.0f); };
    const auto result = StyleTTS2Sampler::sample(1, rampNoise(), zeros);
    ASSERT_EQ(result.size(), 256u);
    for (const float v : result) EXPECT_NEAR(v, 0.0f, 1e-6f);
}

TEST(StyleTTS2SamplerTest, RejectsBadStepsShortEstimatesAndPassesDenoiserErrorsOn) {
    const auto identity = [](const std::vector<float>& x, float) { return x; };
    EXPECT_THROW(StyleTTS2Sampler::sample(0, rampNoise(), identity), StyleTTS2Error);
    EXPECT_THROW(StyleTTS2Sampler::sample(5, std::vector<float>(255), identity), StyleTTS2Error);
    const auto shortEstimate = [](const std::vector<float>&, float) { return std::vector<float>(255); };
    EXPECT_THROW(StyleTTS2Sampler::sample(2, rampNoise(), shortEstimate), StyleTTS2Error);
    int calls = 0;
    const auto failing = [&](const std::vector<float>&, float) -> std::vector<float> {
        // The second call is the midpoint of the first step; its error must end sampling without a
        // third call.
        if (++calls == 2) throw std::runtime_error("boom");
        return std::vector<float>(256);
    };
    EXPECT_THROW(StyleTTS2Sampler::sample(5, rampNoise(), failing), std::runtime_error);
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace sonexa
