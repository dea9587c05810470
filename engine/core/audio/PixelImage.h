#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace auralex {

// A picture made from 32-bit pixels: 8 bits per component, alpha first and premultiplied, each
// pixel stored as its 32-bit value in little-endian byte order (so the bytes of 0xAARRGGBB are
// BB GG RR AA), rows one after another with no padding.
struct PixelImage {
    static constexpr int64_t bitsPerComponent = 8;
    static constexpr int64_t bitsPerPixel = 32;

    int64_t width = 0;
    int64_t height = 0;
    int64_t bytesPerRow = 0; // width x 4
    std::vector<uint8_t> bytes;

    bool operator==(const PixelImage&) const = default;
};

// An image of width x height pixels from `pixels`, row by row. Absent when the width or the height
// is not a whole positive number, or when the pixel count is not width x height.
std::optional<PixelImage> makePixelImage(const std::vector<uint32_t>& pixels, double width, double height);

} // namespace auralex
