/*
 * Tests the random generator, the top-k draw and the small transformer that picks one code per
 * codebook. Two builders supply the weights: random ones feed a numeric comparison with a
 * double-precision forward pass written here, while scripted ones make the sampled code
 * predictable from the input state. Tests that care about random consumption keep a second
 * generator with the same seed and compare the next outputs, so an extra or missing draw shows up
 * as a mismatch.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

#include "toolkit/tts/magpie/MagpieLocalTransformer.h"

using namespace sonexa;

namespace {

constexpr int L = MagpieConstants::localDim;
constexpr int F = MagpieConstants::localFfnDim;
constexpr int P = MagpieConstants::localMaxPositions;

// Fills the weight arrays from one generator in a fixed order, so a seed gives the same weights on
// each run. Reordering the fills changes the values that later arrays receive.
MagpieLocalTransformerWeights randomWeights(int dModel, int codes, int codebooks, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 0.06f);
    auto fill = [&](std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = normal(generator);
        return v;
    };
    MagpieLocalTransformerWeights w;
    w.dModel = dModel;
    w.numCodesPerCodebook = codes;
    w.numCodebooks = codebooks;
    w.inProjWeight = fill(std::size_t(L) * dModel);
    w.inProjBias = fill(L);
    w.posEmbedding = fill(std::size_t(P) * L);
    w.norm1Weight = fill(L);
    w.norm2Weight = fill(L);
    // The norm scales are moved to centre on 1. Left at a spread of 0.06 around zero they would
    // shrink the normalised rows so much that attention and feed-forward hardly affected the
    // result.
    for (float& x : w.norm1Weight) x += 1.0f;
    for (float& x : w.norm2Weight) x += 1.0f;
    w.saQkvWeight = fill(std::size_t(3) * L * L);
    w.saOWeight = fill(std::size_t(L) * L);
    w.ffnConv1Weight = fill(std::size_t(F) * L);
    w.ffnConv2Weight = fill(std::size_t(L) * F);
    for (int c = 0; c < codebooks; ++c) {
        w.outProjWeights.push_back(fill(std::size_t(codes) * L));
        w.outProjBiases.push_back(fill(codes));
    }
    return w;
}

// A transformer that passes its input through: logits peak at the code equal to the first value of
// the projected state, and each code's embedding carries the code itself.
MagpieLocalSampler scriptedSampler(int dModel, int codes, int codebooks) {
    MagpieLocalTransformerWeights w;
    w.dModel = dModel;
    w.numCodesPerCodebook = codes;
    w.numCodebooks = codebooks;
    w.inProjWeight.assign(std::size_t(L) * dModel, 0.0f);
    // The projection is stored as L rows of dModel columns, so this sets its diagonal: the first
    // dModel local values copy the state and the rest stay zero. It needs dModel to be no larger
    // than L.
    for (int i = 0; i < dModel; ++i) w.inProjWeight[std::size_t(i) * dModel + i] = 1.0f;
    w.inProjBias.assign(L, 0.0f);
    w.posEmbedding.assign(std::size_t(P) * L, 0.0f);
    w.norm1Weight.assign(L, 1.0f);
    w.norm2Weight.assign(L, 1.0f);
    // With zero attention and feed-forward weights both residual branches add nothing, which is
    // what lets the projected state reach the output heads unchanged.
    w.saQkvWeight.assign(std::size_t(3) * L * L, 0.0f);
    w.saOWeight.assign(std::size_t(L) * L, 0.0f);
    w.ffnConv1Weight.assign(std::size_t(F) * L, 0.0f);
    w.ffnConv2Weight.assign(std::size_t(L) * F, 0.0f);
    std::vector<std::vector<float>> embeddings;
    for (int c = 0; c < codebooks; ++c) {
        std::vector<float> weight(std::size_t(codes) * L, 0.0f), bias(codes);
        std::vector<float> table(std::size_t(codes) * dModel, 0.0f);
        for (int j = 0; j < codes; ++j) {
            // Weight 2j and bias -j*j give the logit 2jx - j*j = x*x - (x - j)*(x - j), which
            // peaks at j = x. For x = 500, code 500 scores 250000 and codes 499 and 501 score
            // 249999, so neighbours differ by just 1.
            weight[std::size_t(j) * L] = 2.0f * float(j);
            bias[std::size_t(j)] = -float(j) * float(j);
            // Code j puts j back into the first value of the state, so once it is fed in for the
            // next codebook the peak stays at the same code. That is why the tests expect one code
            // repeated across the codebooks.
            table[std::size_t(j) * dModel] = float(j);
        }
        w.outProjWeights.push_back(std::move(weight));
        w.outProjBiases.push_back(std::move(bias));
        embeddings.push_back(std::move(table));
    }
    return MagpieLocalSampler(MagpieLocalTransformer(std::move(w)), std::move(embeddings));
}

// Computes one pre-norm block with a single attention head in plain loops: add positions, attend,
// add back, feed forward, add back. It reads the first T rows of x, so x may be longer but must
// hold at least T * L values, and it returns T * L values.
std::vector<double> referenceForward(const MagpieLocalTransformerWeights& w, const std::vector<float>& x, int T) {
    // Takes the rows by value, so the caller's h stays unnormalised for the residual sum. It uses
    // the population variance and a scale without a bias; the 1e-5 under the root keeps a constant
    // row from dividing by zero.
    auto norm = [](std::vector<double> rows, const std::vector<float>& weight) {
        for (std::size_t r = 0; r < rows.size(); r += L) {
            double mean = 0, var = 0;
            for (int i = 0; i < L; ++i) mean += rows[r + i];
            mean /= L;
            for (int i = 0; i < L; ++i) var += (rows[r + i] - mean) * (rows[r + i] - mean);
            var /= L;
            for (int i = 0; i < L; ++i) rows[r + i] = (rows[r + i] - mean) / std::sqrt(var + 1e-5) * weight[i];
        }
        return rows;
    };
    // Weights are stored with one row per output, so each result is the dot product of an input
    // row and a weight row. There is no bias term.
    auto matmulT = [](const std::vector<double>& a, int rows, int in, const std::vector<float>& weight, int out) {
        std::vector<double> c(std::size_t(rows) * out, 0.0);
        for (int r = 0; r < rows; ++r)
            for (int o = 0; o < out; ++o) {
                double s = 0;
                for (int i = 0; i < in; ++i) s += a[std::size_t(r) * in + i] * weight[std::size_t(o) * in + i];
                c[std::size_t(r) * out + o] = s;
            }
        return c;
    };
    std::vector<double> h(std::size_t(T) * L);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = double(x[i]) + w.posEmbedding[i];
    // One product gives query, key and value side by side: in each row of 3 * L values the query
    // starts at 0, the key at L and the value at 2 * L. The offsets in the loops below depend on
    // this layout.
    auto qkv = matmulT(norm(h, w.norm1Weight), T, L, w.saQkvWeight, 3 * L);
    std::vector<double> attended(std::size_t(T) * L, 0.0);
    for (int t = 0; t < T; ++t) {
        std::vector<double> scores(std::size_t(t) + 1);
        double maximum = -1e300, total = 0;
        // Stopping at u = t makes the attention causal: row t sees itself and earlier rows, so row
        // 0 attends to itself with weight 1.
        for (int u = 0; u <= t; ++u) {
            double dot = 0;
            for (int i = 0; i < L; ++i) dot += qkv[std::size_t(t) * 3 * L + i] * qkv[std::size_t(u) * 3 * L + L + i];
            scores[std::size_t(u)] = dot / std::sqrt(double(L));
            maximum = std::max(maximum, scores[std::size_t(u)]);
        }
        // Subtracting the largest score first keeps each exponent at or below zero, so exp cannot
        // overflow, and the normalised weights stay the same. The inner assignment stores the
        // exponential back while the sum is built.
        for (double& s : scores) total += (s = std::exp(s - maximum));
        for (int u = 0; u <= t; ++u)
            for (int i = 0; i < L; ++i)
                attended[std::size_t(t) * L + i] += scores[std::size_t(u)] / total * qkv[std::size_t(u) * 3 * L + 2 * L + i];
    }
    auto o = matmulT(attended, T, L, w.saOWeight, L);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] += o[i];
    auto f = matmulT(norm(h, w.norm2Weight), T, L, w.ffnConv1Weight, F);
    // This is the tanh form of GELU. The exact form based on erf gives slightly different values,
    // so the two forward passes must use the same one.
    for (double& v : f) v = 0.5 * v * (1 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
    auto g = matmulT(f, T, F, w.ffnConv2Weight, L);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] += g[i];
    return h;
}

} // namespace

TEST(MagpieMT19937Test, MatchesThePublishedGenerator) {
    MagpieMT19937 mt(5489);
    EXPECT_EQ(mt.nextUInt32(), 3499211612u);
    EXPECT_EQ(mt.nextUInt32(), 581869302u);
    EXPECT_EQ(mt.nextUInt32(), 3890346734u);
    MagpieMT19937 zero(0);
    // NumPy's legacy generator gives this first double for seed 0. It joins 27 bits of one 32-bit
    // output with 26 bits of the next, so a double made from a single output would not match.
    EXPECT_DOUBLE_EQ(zero.nextDouble(), 0.5488135039273248);
    // Past the first regeneration the stream still follows the reference generator.
    std::mt19937 reference(1234);
    MagpieMT19937 ours(1234);
    // The generator's state holds 624 words, so 2000 draws cross into a new block three times,
    // after 624, 1248 and 1872 outputs.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours.nextUInt32(), reference()) << i;
}

TEST(MagpieMT19937Test, UInt64PutsTheSecondOutputHigh) {
    MagpieMT19937 a(7), b(7);
    // Declarators in one declaration are evaluated from left to right, so first really is the
    // earlier output. Two calls inside a single expression would have no such guarantee.
    const std::uint64_t first = b.nextUInt32(), second = b.nextUInt32();
    EXPECT_EQ(a.nextUInt64(), (second << 32) | first);
}

TEST(MagpieSamplerRngTest, DegenerateDistributionsDrawNothing) {
    MagpieSamplerRng rng(std::uint64_t(42));
    MagpieMT19937 untouched(42);
    // An empty list gives -1. Without a positive weight the last index comes back: 2 for three
    // zeros, and 1 for the pair of a negative number and a NaN.
    EXPECT_EQ(rng.sampleIndex(std::vector<float>{}), -1);
    EXPECT_EQ(rng.sampleIndex(std::vector<float>{0, 0, 0}), 2);
    EXPECT_EQ(rng.sampleIndex(std::vector<float>{-1, NAN}), 1);
    EXPECT_EQ(rng.mt.nextUInt32(), untouched.nextUInt32()) << "no random output may be consumed";
}

TEST(MagpieSamplerRngTest, SeedUsesTheLowThirtyTwoBitsAndReproduces) {
    // 0x100000005 has 5 in its low 32 bits, so both generators must start from the same state and
    // agree on each draw.
    MagpieSamplerRng a(std::uint64_t(0x100000005ull)), b(std::uint64_t(5));
    std::vector<float> p{0.1f, 0.2f, 0.3f, 0.4f};
    for (int i = 0; i < 50; ++i) ASSERT_EQ(a.sampleIndex(p), b.sampleIndex(p));
    // Only positive entries can be drawn.
    MagpieSamplerRng c(std::uint64_t(9));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(c.sampleIndex(std::vector<float>{0, 1, 0}), 1);
}

TEST(MagpieLocalSamplerTest, TopKKeepsLowestIndicesAtTheThreshold) {
    // With temperature near zero the draw is practically greedy among the kept values; index 2
    // (tied with index 1) must never be chosen for k = 2 while index 0 dominates or 1 is kept.
    MagpieSamplerRng rng(std::uint64_t(1));
    int counts[4] = {};
    // The temperature here is 3, so the kept logits 5 and 3 get weights of about 0.66 and 0.34,
    // and 400 draws reach both. Indices 1 and 2 tie for the second place, which goes to the lower
    // index.
    for (int i = 0; i < 400; ++i) ++counts[MagpieLocalSampler::sampleTopK(std::vector<float>{5, 3, 3, 1}, 2, rng, 3.0f)];
    EXPECT_GT(counts[0], 0);
    EXPECT_GT(counts[1], 0);
    EXPECT_EQ(counts[2], 0);
    EXPECT_EQ(counts[3], 0);
    // k < 1 or k >= n filters nothing.
    for (int k : {0, -3, 4, 10}) {
        int seen[4] = {};
        // Four equal logits give each index a quarter of the draws, so an index that is still
        // unseen after 2000 draws was filtered out.
        for (int i = 0; i < 2000; ++i) ++seen[MagpieLocalSampler::sampleTopK(std::vector<float>{1, 1, 1, 1}, k, rng, 1.0f)];
        for (int j = 0; j < 4; ++j) EXPECT_GT(seen[j], 0) << "k " << k;
    }
}

TEST(MagpieLocalSamplerTest, UnusableLogitsFallBackToTheFirstMaximumWithoutADraw) {
    MagpieSamplerRng rng(std::uint64_t(3));
    MagpieMT19937 untouched(3);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(MagpieLocalSampler::sampleTopK(std::vector<float>{-inf, -inf, -inf}, 80, rng, 0.6f), 0);
    EXPECT_EQ(MagpieLocalSampler::sampleTopK(std::vector<float>{}, 80, rng, 0.6f), 0);
    // Equal next outputs show that neither fallback above advanced the generator. This must stay
    // before the zero-temperature call, which may draw.
    EXPECT_EQ(rng.mt.nextUInt32(), untouched.nextUInt32());
    // Zero temperature is practically greedy.
    EXPECT_EQ(MagpieLocalSampler::sampleTopK(std::vector<float>{0.1f, 0.3f, 0.2f}, 0, rng, 0.0f), 1);
}

TEST(MagpieLocalTransformerTest, ForwardMatchesADoublePrecisionReference) {
    const int D = 16;
    MagpieLocalTransformer lt(randomWeights(D, 32, 2, 11));
    std::mt19937 generator(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> sequence(std::size_t(P) * L);
    for (float& x : sequence) x = normal(generator);
    // The lengths cover a single row, a partial sequence and the largest one. The same full buffer
    // serves each of them, so rows past T must be ignored.
    for (int T : {1, 3, P}) {
        const auto ours = lt.forward(sequence, T);
        const auto reference = referenceForward(lt.weights, sequence, T);
        ASSERT_EQ(ours.size(), reference.size());
        // The tolerance is 1e-5 absolute for values up to 1 and relative above that, so large
        // values may differ by float rounding in proportion to their size.
        for (std::size_t i = 0; i < ours.size(); ++i)
            ASSERT_NEAR(ours[i], reference[i], 1e-5 * std::max(1.0, std::abs(reference[i]))) << "T " << T << " i " << i;
    }
}

TEST(MagpieLocalTransformerTest, CausalRowsAgreeAcrossLengths) {
    MagpieLocalTransformer lt(randomWeights(16, 32, 2, 12));
    std::vector<float> sequence(std::size_t(P) * L);
    std::mt19937 generator(6);
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (float& x : sequence) x = uniform(generator);
    // Both runs share the first four rows. If a row could see later ones, the extra five rows of
    // the longer run would change the values compared here.
    const auto shortRun = lt.forward(sequence, 4);
    const auto longRun = lt.forward(sequence, 9);
    for (std::size_t i = 0; i < shortRun.size(); ++i) ASSERT_NEAR(shortRun[i], longRun[i], 1e-5f) << i;
}

TEST(MagpieLocalSamplerTest, GuidanceMixesConditionalAndUnconditionalLogits) {
    const int D = 16, N = 2024, C = 8;
    const auto sampler = scriptedSampler(D, N, C);
    std::vector<float> cond(D, 0.0f), uncond(D, 0.0f);
    cond[0] = 500;
    uncond[0] = 300;
    MagpieSynthesisOptions options;
    // Keeping one candidate makes the draw deterministic, so the result is the peak of the mixed
    // logits whatever the seed.
    options.topK = 1;
    MagpieSamplerRng rng(std::uint64_t(0));

    options.cfgScale = 1.0f;
    EXPECT_EQ(sampler.sampleFrame(cond, std::span<const float>(uncond), false, options, rng),
              std::vector<std::int32_t>(C, 500));
    // The mixed logit is 2(1000j - j*j) - (600j - j*j) = 1400j - j*j, which peaks at j = 700. From
    // the next codebook on both branches are fed code 700, and the mix of two equal inputs stays
    // at 700.
    options.cfgScale = 2.0f;
    EXPECT_EQ(sampler.sampleFrame(cond, std::span<const float>(uncond), false, options, rng),
              std::vector<std::int32_t>(C, 700)); // 2a - b
}

TEST(MagpieLocalSamplerTest, ForbiddenIdsAreNeverDrawn) {
    const int D = 16, N = 2024, C = 8;
    const auto sampler = scriptedSampler(D, N, C);
    std::vector<float> state(D, 0.0f);
    state[0] = 2017;
    MagpieSynthesisOptions options;
    options.topK = 1;
    MagpieSamplerRng rng(std::uint64_t(0));
    const auto allowed = sampler.sampleFrame(state, std::nullopt, false, options, rng);
    EXPECT_EQ(allowed[0], 2017);
    // The flag removes the special ids around 2017. Codes 2015 and 2019 are equally far from it,
    // so their raw logits tie, and the result must be 2015.
    const auto forbidden = sampler.sampleFrame(state, std::nullopt, true, options, rng);
    EXPECT_EQ(forbidden[0], 2015) << "2016 and 2018 are special ids, so the nearest audio code wins";
}
