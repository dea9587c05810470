/*
 * Pins the seeded generator to exact values, from the four state words through raw draws to
 * bounded draws, then checks that equal seeds give equal sequences. A change in seeding or in the
 * reduction to a bound shows up here.
 */
#include <gtest/gtest.h>

#include "toolkit/tts/pocket/SeededRNG.h"

namespace sonexa {
namespace {

TEST(SeededRNGTest, MatchesTheReferenceSequences) {
    SeededRNG rng(0);
    EXPECT_EQ(rng.state[0], 0xe220a8397b1dcdafULL);
    EXPECT_EQ(rng.state[1], 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(rng.state[2], 0x06c45d188009454fULL);
    EXPECT_EQ(rng.state[3], 0xf88bb8a8724c81ecULL);
    EXPECT_EQ(rng.next(), 0x99ec5f36cb75f2b4ULL);
    EXPECT_EQ(rng.next(), 0xbf6e1f784956452aULL);

    // A fresh generator is needed because the two draws above have already advanced the first one.
    SeededRNG bounded(0);
    const std::uint32_t expected[] = {13334003, 4806213, 4797415, 2501933};
    for (const auto value : expected) EXPECT_EQ(bounded.nextBounded((1u << 24) + 1), value);
}

TEST(SeededRNGTest, SameSeedSameDrawsAndBoundsHold) {
    SeededRNG a(42), b(42), c(43);
    bool differs = false;
    for (int i = 0; i < 1000; ++i) {
        const auto x = a.nextBounded(7);
        EXPECT_EQ(x, b.nextBounded(7));
        EXPECT_LT(x, 7u);
        differs |= x != c.nextBounded(7);
    }
    EXPECT_TRUE(differs);
}

} // namespace
} // namespace sonexa
