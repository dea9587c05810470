/*
 * Checks the rotary position tables of Qwen3RoPE against the formula in double precision, then
 * checks that the range, single-position and fill calls agree with them. A table row holds 128
 * values for one position, and 512 positions are precomputed; later positions are computed
 * directly. Where both routes meet, the tests ask for exact equality, so a caller cannot notice
 * the switch.
 */
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "toolkit/asr/families/decoder_only/Qwen3RoPE.h"

using sonexa::Qwen3RoPE;

TEST(Qwen3RoPETest, TablesFollowTheFormula) {
    const Qwen3RoPE rope;
    ASSERT_EQ(rope.invFreq.size(), 64u);
    ASSERT_EQ(rope.cosTable.size(), 512u * 128u);
    EXPECT_EQ(rope.invFreq[0], 1.0f);
    // The expected value is about 1.24e-6, so the tolerance is scaled by it. An absolute 1e-6
    // would accept nearly anything from 0.24e-6 to 2.24e-6.
    EXPECT_NEAR(rope.invFreq[63], std::pow(1e6, -126.0 / 128.0), 1e-6 * std::pow(1e6, -126.0 / 128.0));
    // At position 0 each angle is 0, so the cosines are exactly 1 and the sines exactly 0.
    for (int j = 0; j < 128; ++j) {
        EXPECT_EQ(rope.cosTable[std::size_t(j)], 1.0f);
        EXPECT_EQ(rope.sinTable[std::size_t(j)], 0.0f);
    }
    double worst = 0;
    for (int p = 0; p < 512; ++p)
        for (int j = 0; j < 64; ++j) {
            // Rows are stored one after another, and the 64 angles of a row appear twice: column j
            // and column j + 64 hold the same value.
            const std::size_t at = std::size_t(p) * 128 + std::size_t(j);
            ASSERT_EQ(rope.cosTable[at], rope.cosTable[at + 64]) << p << " " << j;
            ASSERT_EQ(rope.sinTable[at], rope.sinTable[at + 64]) << p << " " << j;
            const double angle = std::pow(1e6, -2.0 * j / 128.0) * p;
            worst = std::max({worst, std::abs(rope.cosTable[at] - std::cos(angle)), std::abs(rope.sinTable[at] - std::sin(angle))});
        }
    // Angles up to 511 rad in single precision: a few ulps of 511.
    EXPECT_LT(worst, 2e-4);
}

TEST(Qwen3RoPETest, RangesLeavingTheTableAreComputedDirectly) {
    const Qwen3RoPE rope;
    const auto [allCos, allSin] = rope.cosSin(0, 512);
    EXPECT_EQ(allCos, rope.cosTable);
    EXPECT_EQ(allSin, rope.sinTable);

    // The range straddles the end of the table: row 511 is copied from it, and row 512 is the
    // first one computed directly.
    const auto [cosines, sines] = rope.cosSin(511, 2);
    ASSERT_EQ(cosines.size(), 256u);
    EXPECT_TRUE(std::equal(cosines.begin(), cosines.begin() + 128, rope.cosTable.begin() + 511 * 128));
    EXPECT_TRUE(std::equal(sines.begin(), sines.begin() + 128, rope.sinTable.begin() + 511 * 128));
    const auto [cos512, sin512] = Qwen3RoPE::computePosition(rope.invFreq, 128, 512);
    EXPECT_TRUE(std::equal(cosines.begin() + 128, cosines.end(), cos512.begin()));
    EXPECT_TRUE(std::equal(sines.begin() + 128, sines.end(), sin512.begin()));
    EXPECT_NEAR(cos512[1], std::cos(512.0 * std::pow(1e6, -2.0 / 128.0)), 1e-4);

    const auto [cos600, sin600] = rope.cosSinAt(600);
    EXPECT_EQ(std::make_pair(cos600, sin600), Qwen3RoPE::computePosition(rope.invFreq, 128, 600));
    std::vector<float> cosRow(128), sinRow(128);
    rope.fill(600, cosRow.data(), sinRow.data());
    EXPECT_EQ(cosRow, cos600);
    // Position 37 lies inside the table and 600 outside, so fill is covered on both routes. It
    // writes 128 floats to each pointer, and the caller must provide that room.
    rope.fill(37, cosRow.data(), sinRow.data());
    EXPECT_TRUE(std::equal(sinRow.begin(), sinRow.end(), rope.sinTable.begin() + 37 * 128));
}

TEST(Qwen3RoPETest, DirectRowsOfDegenerateWidthsAndBadArguments) {
    const Qwen3RoPE rope;
    // A width below 2 has no frequency pair, so the rows stay zero, cosines included. Two rows of
    // width 1 give two zeros, and width 0 gives an empty result.
    for (int64_t width : {0, 1}) {
        const auto [cosines, sines] = Qwen3RoPE::computeRange(rope.invFreq, width, 3, 2);
        EXPECT_EQ(cosines, std::vector<float>(std::size_t(2 * width), 0.0f));
        EXPECT_EQ(sines, std::vector<float>(std::size_t(2 * width), 0.0f));
    }
    // Width 128 needs 64 frequencies, and two are refused.
    EXPECT_THROW(Qwen3RoPE::computeRange({1.0f, 0.5f}, 128, 0, 1), std::invalid_argument);
    // A negative start is refused even though the range -1 to 0 also touches a valid position.
    EXPECT_THROW(rope.cosSin(-1, 2), std::invalid_argument);
    EXPECT_THROW(rope.cosSinAt(-5), std::invalid_argument);
    EXPECT_TRUE(rope.cosSin(10, 0).first.empty());
}
