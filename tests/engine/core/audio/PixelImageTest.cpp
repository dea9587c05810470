/*
 * Checks how makePixelImage packs 32-bit pixels into bytes and which sizes it refuses. One test
 * compares the exact bytes of a small image, the other runs a table of sizes in which a refusal
 * shows as an empty result.
 */
#include "engine/core/audio/PixelImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using auralex::makePixelImage;

TEST(PixelImage, PixelsBecomeRowsOfLittleEndianAlphaFirstBytes) {
    // 0x80FF0000 is stored lowest byte first as 00 00 FF 80, and three pixels of four bytes give
    // the 12 bytes per row expected below.
    const auto image = makePixelImage({0x80FF0000u, 0xFF00FF00u, 0x000000FFu, 0x11223344u, 0u, 0xFFFFFFFFu}, 3, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->height, 2);
    EXPECT_EQ(image->bytesPerRow, 12);
    EXPECT_EQ(image->bytes, (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0x80, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00,
                                                  0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(PixelImage, SizesMustBeWholePositiveAndMatchThePixelCount) {
    const std::vector<uint32_t> four(4, 0xFF000000u);
    struct Case {
        double width, height;
        bool made;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // -2 by -2 multiplies to the right count of 4, so only a check of the sign can reject it; 3 by
    // 1 and 2 by 3 miss the four pixels on either side.
    for (const Case c : {Case{2, 2, true}, Case{4, 1, true}, Case{1, 4, true}, Case{2.5, 2, false}, Case{2, 1.5, false},
                         Case{0, 4, false}, Case{-2, -2, false}, Case{nan, 1, false}, Case{inf, 1, false},
                         Case{3, 1, false}, Case{2, 3, false}}) {
        EXPECT_EQ(makePixelImage(four, c.width, c.height).has_value(), c.made) << c.width << " x " << c.height;
    }
    EXPECT_FALSE(makePixelImage({}, 1, 1)) << "no pixels for one";
    EXPECT_FALSE(makePixelImage({}, 1e18, 1e18)) << "a size whose byte count overflows";
}

} // namespace
