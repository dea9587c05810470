/*
 * Feeds hand-built score rows to the speech-token sampler and checks two things: the token it
 * returns and the state of its random generator afterwards. Since one draw moves that state by a
 * fixed step, comparing it before and after a call shows how many draws the call made. Samplers
 * are deterministic for a seed, so two built alike can be compared token by token. The last test
 * checks the range of stop ids instead.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3RasSampler.h"

#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/cosyvoice3/CosyVoice3Constants.h"

#include <gtest/gtest.h>

#include <vector>

namespace sonexa {
namespace {

namespace C = CosyVoice3Constants;

CosyVoice3RasSampler makeSampler(std::uint64_t seed) {
    return CosyVoice3RasSampler(C::rasTopP, C::rasTopK, C::rasWinSize, C::rasTauR, C::speechVocabSize, seed);
}

// A row where token `peak` holds nearly all mass.
std::vector<float> dominantRow(int peak) {
    // e^30 is about 1e13 while a zero score weighs e^0 = 1, so even several thousand other tokens
    // together hold less than a billionth of the mass.
    std::vector<float> row(C::speechVocabSize, 0.0f);
    row[static_cast<std::size_t>(peak)] = 30.0f;
    return row;
}

// A flat-ish row over many tokens so draws differ from step to step.
std::vector<float> spreadRow() {
    // Ids 100 to 139 get scores from 1.00 to 1.39, so the likeliest is only about 1.5 times as
    // probable as the least likely. The rest, at -20, are negligible.
    std::vector<float> row(C::speechVocabSize, -20.0f);
    for (int i = 0; i < 40; ++i) row[static_cast<std::size_t>(100 + i)] = 1.0f + 0.01f * static_cast<float>(i);
    return row;
}

TEST(CosyVoice3RasSamplerTest, SplitMix64MatchesPublishedSequence) {
    SplitMix64 rng(0xDEADBEEFULL);
    EXPECT_EQ(rng.next(), 0x4adfb90f68c9eb9bULL);
    EXPECT_EQ(rng.next(), 0xde586a3141a10922ULL);
    SplitMix64 uniforms(0xDEADBEEFULL);
    // The uniform value is the same 64-bit output scaled to [0, 1): 0x4adfb90f68c9eb9b / 2^64 is
    // about 0.2925. A fresh generator is needed because the first one has already advanced twice.
    EXPECT_NEAR(uniforms.nextUniform(), 0.29247624f, 1e-7f);
    EXPECT_NEAR(uniforms.nextUniform(), 0.86853659f, 1e-7f);
}

TEST(CosyVoice3RasSamplerTest, SeedZeroIsTheFixedSeed) {
    auto zero = makeSampler(0);
    auto fixed = makeSampler(0xDEADBEEFULL);
    auto other = makeSampler(7);
    const auto row = spreadRow();
    std::vector<std::int32_t> a, b, c;
    // One draw could match by chance under different seeds; twenty in a row over 40 similar tokens
    // practically cannot.
    for (int i = 0; i < 20; ++i) {
        a.push_back(zero.sample(row, {}));
        b.push_back(fixed.sample(row, {}));
        c.push_back(other.sample(row, {}));
    }
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(CosyVoice3RasSamplerTest, ReplayReturnsRecordedTokensWithoutDrawing) {
    auto replaying = makeSampler(42);
    replaying.setReplayTokens({5, 6, 7});
    auto plain = makeSampler(42);
    const auto row = spreadRow();
    EXPECT_EQ(replaying.sample(row, {}), 5);
    EXPECT_EQ(replaying.sample(row, {}), 6);
    // Replay ignores the scores: this row would otherwise give token 1.
    EXPECT_EQ(replaying.sample(dominantRow(1), {}), 7);
    // The generator is untouched by replay: the fourth call equals a fresh sampler's first.
    EXPECT_EQ(replaying.sample(row, {}), plain.sample(row, {}));
    EXPECT_EQ(replaying.generatorState(), plain.generatorState());
}

TEST(CosyVoice3RasSamplerTest, DominantLogitStandsAloneAndTakesOneDraw) {
    auto sampler = makeSampler(1);
    const auto before = sampler.generatorState();
    EXPECT_EQ(sampler.sample(dominantRow(321), {}), 321);
    // The addition wraps modulo 2^64, just as the generator's own unsigned step does.
    EXPECT_EQ(sampler.generatorState(), before + 0x9E3779B97F4A7C15ULL);
}

TEST(CosyVoice3RasSamplerTest, RecentRepeatIsRedrawnButOlderOneIsKept) {
    const auto row = dominantRow(321);
    // 321 among the last ten: rejected, redrawn over the other tokens with a second draw.
    std::vector<std::int32_t> recent(10, 1);
    // Index 0 is the oldest of ten entries, so this is the far edge of the window, and a single
    // hit there must be enough to reject.
    recent[0] = 321;
    auto rejecting = makeSampler(1);
    const auto before = rejecting.generatorState();
    EXPECT_NE(rejecting.sample(row, recent), 321);
    EXPECT_EQ(rejecting.generatorState(), before + 2 * 0x9E3779B97F4A7C15ULL);
    // Eleven tokens back lies outside the window.
    std::vector<std::int32_t> older(11, 1);
    older[0] = 321;
    auto keeping = makeSampler(1);
    EXPECT_EQ(keeping.sample(row, older), 321);
}

TEST(CosyVoice3RasSamplerTest, EqualProbabilitiesOrderByIndex) {
    // Two tokens share all mass; top-p 0.8 keeps only the first of them, the lower index.
    std::vector<float> row(C::speechVocabSize, -100.0f);
    // Each of the two holds 0.5. The sampler below is built with top-p 0.4, which the first token
    // alone covers, so 20 must come back whatever the seed.
    row[900] = 10.0f;
    row[20] = 10.0f;
    for (std::uint64_t seed = 1; seed < 6; ++seed) {
        auto sampler = CosyVoice3RasSampler(0.4f, 25, 10, 0.1f, C::speechVocabSize, seed);
        EXPECT_EQ(sampler.sample(row, {}), 20);
    }
}

TEST(CosyVoice3RasSamplerTest, RowOfWrongLengthIsRefused) {
    auto sampler = makeSampler(1);
    const std::vector<float> shortRow(100, 0.0f);
    try {
        sampler.sample(shortRow, {});
        FAIL() << "expected invalidShape";
    } catch (const CosyVoice3Error& error) {
        EXPECT_EQ(error.kind(), CosyVoice3Error::Kind::invalidShape);
    }
    // The state still equals the seed, so the length is checked before a draw is made.
    EXPECT_EQ(sampler.generatorState(), 1u);
}

TEST(CosyVoice3RasSamplerTest, StopRangeCoversTheTwoHundredIdsAboveSpeech) {
    // 6561 to 6760 inclusive is 200 ids; both edges are tested from inside and outside.
    EXPECT_FALSE(C::isStopToken(6560));
    EXPECT_TRUE(C::isStopToken(6561));
    EXPECT_TRUE(C::isStopToken(6760));
    EXPECT_FALSE(C::isStopToken(6761));
}

} // namespace
} // namespace sonexa
