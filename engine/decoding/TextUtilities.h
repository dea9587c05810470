#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace auralex {

// How much a decoded output repeats itself: the byte count over its raw-DEFLATE (level 5)
// compressed byte count. A failed compression counts as endlessly repetitive (+infinity).
// Thread rule: stateless; each thread keeps its own compressor.
struct TextUtilities {
    TextUtilities() = delete;

    // Over the ids laid out as consecutive little-endian int32 values.
    static float compressionRatio(const std::vector<int64_t>& tokens);
    // Over the text's UTF-8 bytes; +infinity for the empty text or bytes that are not UTF-8.
    static float textCompressionRatio(std::string_view text);
};

} // namespace auralex
