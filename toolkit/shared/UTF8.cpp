/*
 * Turns bytes into Unicode scalars and scalars back into bytes. The decoder never rejects
 * malformed input but emits U+FFFD for it. lossyDecode feeds that output to append, which does no
 * range checks of its own.
 */
#include "toolkit/shared/UTF8.h"

namespace sonexa::UTF8 {

std::vector<char32_t> scalars(std::string_view bytes) {
    std::vector<char32_t> out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        int length;
        char32_t value;
        // The smallest value that needs this length. Anything below it is an overlong form: C0 80
        // decodes to 0, under 0x80, and is replaced.
        char32_t minimum;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            length = 2, value = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, value = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, value = b0 & 0x07, minimum = 0x10000;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        int taken = 1;
        bool valid = true;
        for (; taken < length; ++taken) {
            if (i + taken >= bytes.size()) {
                valid = false;
                break;
            }
            const auto b = static_cast<unsigned char>(bytes[i + taken]);
            if ((b & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            value = (value << 6) | (b & 0x3F);
        }
        if (!valid || value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // A complete but forbidden sequence is skipped whole; a broken one only up to the byte
            // that failed, which is then decoded afresh. E2 82 41 stops with taken at 2, giving
            // U+FFFD and then 'A'.
            i += valid ? length : taken;
            continue;
        }
        out.push_back(value);
        i += length;
    }
    return out;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string lossyDecode(std::string_view bytes) {
    std::string out;
    // Only a first guess: one stray byte becomes a three-byte U+FFFD, so the text can outgrow its
    // input.
    out.reserve(bytes.size());
    for (char32_t c : scalars(bytes)) append(out, c);
    return out;
}

} // namespace sonexa::UTF8
