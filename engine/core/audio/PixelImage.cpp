/*
 * Turns 32-bit pixel values into a tightly packed byte image, after checking that the size is
 * usable and matches the pixel count.
 */
#include "engine/core/audio/PixelImage.h"

#include <cmath>
#include <cstdint>

namespace auralex {

namespace {

// A whole positive size small enough that width x height x 4 bytes stays addressable.
std::optional<int64_t> wholeSize(double value) {
    // The finite test rejects NaN and infinities, and the upper bound keeps the cast below within
    // the range of int64_t.
    if (!std::isfinite(value) || value < 1 || std::trunc(value) != value || value > 1'000'000'000) return std::nullopt;
    return static_cast<int64_t>(value);
}

} // namespace

std::optional<PixelImage> makePixelImage(const std::vector<uint32_t>& pixels, double width, double height) {
    const auto w = wholeSize(width);
    const auto h = wholeSize(height);
    // Dividing instead of multiplying tests the size without overflowing; it must come before the
    // products *w * *h and *w * 4 are formed.
    if (!w || !h || *w > INT64_MAX / 4 / *h) return std::nullopt;
    if (static_cast<uint64_t>(pixels.size()) != static_cast<uint64_t>(*w * *h)) return std::nullopt;
    PixelImage image;
    image.width = *w;
    image.height = *h;
    image.bytesPerRow = *w * 4;
    image.bytes.reserve(pixels.size() * 4);
    for (const uint32_t pixel : pixels) {
        // Shifting takes the low byte first whatever the host's byte order: 0x11223344 is stored
        // as 44 33 22 11.
        for (int shift = 0; shift < 32; shift += 8) image.bytes.push_back(static_cast<uint8_t>(pixel >> shift));
    }
    return image;
}

} // namespace auralex
