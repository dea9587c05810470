/*
 * Checks the greedy sampler against probabilities worked out here, and the limits the beam sampler
 * sets on its use. The greedy update takes the tokens and log probabilities so far plus the scores
 * for the next step, and returns both lists one entry longer with a completion flag; finalize
 * closes a list with the end token. Random draws are injected where sampling matters, so results
 * are repeatable.
 */
#include "DecodingFixtures.h"

#include "engine/core/WhisperError.h"
#include "engine/decoding/BeamSearchTokenSampler.h"
#include "engine/decoding/GreedyTokenSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace testsupport;
using auralex::GreedyTokenSampler;

constexpr int64_t kVocabularySize = ds::vocabularySize;

auralex::DecodingOptions withTopK(int64_t topK) {
    auralex::DecodingOptions options;
    options.topK = topK;
    return options;
}

TEST(GreedyTokenSampler, AtTemperatureZeroTakesTheArgMaxWithItsLogSoftmax) {
    // The seed makes the scores repeat from run to run; the rounds share one generator, so they
    // still differ from each other.
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> score(-8.0f, 8.0f);
    for (int round = 0; round < 5; ++round) {
        auto logits = halfLogits(kVocabularySize, 0.0f);
        for (int64_t i = 0; i < kVocabularySize; ++i) logits->setValue(i, score(generator));
        int64_t best = 0;
        double normaliser = 0;
        for (int64_t i = 0; i < kVocabularySize; ++i) {
            // The strict comparison keeps the lowest id when scores tie, and the sampler must
            // choose the same one.
            if (logits->value(i) > logits->value(best)) best = i;
            normaliser += std::exp(logits->value(i));
        }
        // At temperature 0 neither the top-k nor the draw may matter; if the sampler did draw,
        // 0.999 would land on a lower-ranked token.
        GreedyTokenSampler sampler(platform::Float16{0}, 50257, withTopK(5), [] { return 0.999; });
        const auto result = sampler.update({1, 2}, *logits, {0.0f, -0.5f});
        ASSERT_EQ(result.tokens.size(), 3u);
        EXPECT_EQ(result.tokens.back(), best);
        EXPECT_NEAR(result.logProbs.back(), logits->value(best) - std::log(normaliser), 1e-3);
        EXPECT_EQ(result.logProbs[1], -0.5f);
        EXPECT_FALSE(result.completed);
    }
}

TEST(GreedyTokenSampler, AtTemperatureZeroKeepsTheMassOfManyTinyScores) {
    // One clear winner among tens of thousands of zeros: each zero adds about 2e-9 to the
    // normaliser, together about 1e-4, which a single-precision running sum drops.
    auto logits = halfLogits(kVocabularySize, 0.0f);
    logits->setValue(17, 20.0f);
    GreedyTokenSampler sampler(platform::Float16{0}, 50257, withTopK(5), [] { return 0.999; });
    const auto result = sampler.update({1}, *logits, {0.0f});
    ASSERT_EQ(result.tokens.back(), 17);
    // The winner's log-softmax is -log(1 + (n - 1) * e^-20), about -1e-4. Losing the small terms
    // would give 0, a miss of about a thousand times the tolerance.
    const double expected = -std::log1p(static_cast<double>(kVocabularySize - 1) * std::exp(-20.0));
    EXPECT_NEAR(result.logProbs.back(), expected, 1e-7) << expected;
}

TEST(GreedyTokenSampler, AboveZeroDrawsAmongTheTopKWithTheInjectedRandomSource) {
    // Probabilities 0.5, 0.3 and 0.2 at temperature 1; everything else impossible.
    const auto logits = halfLogits(kVocabularySize, -INFINITY, {{11, std::log(0.5f)}, {22, std::log(0.3f)}, {33, std::log(0.2f)}});
    struct Case {
        int64_t topK;
        double draw;
        int64_t token;
        float probability;
    };
    // Cumulative sums are 0.5, 0.8 and 1.0, so draws of 0.1, 0.55 and 0.85 pick 11, 22 and 33. The
    // log probability is the token's share of the whole vocabulary, not of the top k: with k = 2,
    // token 22 reports 0.3 and not 0.3 / 0.8 = 0.375.
    const std::vector<Case> cases = {
        {3, 0.1, 11, 0.5f}, {3, 0.55, 22, 0.3f}, {3, 0.85, 33, 0.2f}, {1, 0.99, 11, 0.5f}, {2, 0.7, 22, 0.3f},
        {0, 0.9, 11, 0.5f}, // a top-k below 1 keeps the best token
    };
    for (const auto& c : cases) {
        GreedyTokenSampler sampler(platform::Float16{1.0f}, 50257, withTopK(c.topK), [&c] { return c.draw; });
        const auto result = sampler.update({}, *logits, {});
        EXPECT_EQ(result.tokens, std::vector<int64_t>{c.token}) << c.topK << " " << c.draw;
        EXPECT_NEAR(result.logProbs[0], std::log(c.probability), 2e-3) << c.topK << " " << c.draw;
    }
}

TEST(GreedyTokenSampler, EndTokenCompletesAndFinalizeClosesTheList) {
    const auto logits = halfLogits(kVocabularySize, 0.0f, {{50257, 10.0f}});
    GreedyTokenSampler sampler(platform::Float16{0}, 50257, {});
    EXPECT_TRUE(sampler.update({1}, *logits, {0}).completed);

    struct Case {
        std::vector<int64_t> tokens;
        std::vector<float> logProbs;
        std::vector<int64_t> expectedTokens;
        std::vector<float> expectedLogProbs;
    };
    // A list without the end token gains it with log probability 0, one that already ends with it
    // stays as it is, and an empty list becomes the end token alone.
    for (const auto& c : std::vector<Case>{{{4, 5}, {-0.1f, -0.2f}, {4, 5, 50257}, {-0.1f, -0.2f, 0.0f}},
                                           {{4, 50257}, {-0.1f, -0.3f}, {4, 50257}, {-0.1f, -0.3f}},
                                           {{}, {}, {50257}, {0.0f}}}) {
        const auto result = sampler.finalize(c.tokens, c.logProbs);
        EXPECT_EQ(result.tokens, c.expectedTokens);
        EXPECT_EQ(result.logProbs, c.expectedLogProbs);
        EXPECT_TRUE(result.completed);
    }
}

TEST(BeamSearchTokenSampler, ChecksItsCandidateCountAndDoesNotSample) {
    EXPECT_EQ(auralex::BeamSearchTokenSampler(5, 50257, 1.0f).maxCandidates, 5);
    // Beam size times patience, rounded down: 3 * 2.5 = 7.5 gives 7. Below, 1 * 0.5 gives 0
    // candidates, which the constructor refuses.
    EXPECT_EQ(auralex::BeamSearchTokenSampler(3, 50257, 2.5f).maxCandidates, 7);
    try {
        auralex::BeamSearchTokenSampler(1, 50257, 0.5f);
        FAIL() << "an empty beam was accepted";
    } catch (const auralex::WhisperError& error) {
        EXPECT_EQ(error.message(), "Invalid beam size 1 or patience 0.5");
    }
    auralex::BeamSearchTokenSampler sampler(2, 50257);
    // Decoding with a beam is refused outright: both steps throw instead of returning a result.
    EXPECT_THROW(sampler.update({}, *halfLogits(4, 0.0f), {}), auralex::WhisperError);
    EXPECT_THROW(sampler.finalize({}, {}), auralex::WhisperError);
}

} // namespace
