/*
 * Validates, repairs and trims UTF-8 text independently of the locale. Everything rests on
 * sequenceLength, which decodes one code point and reports 0 for bytes that are not valid; the two
 * character tests then decide what the shared trim template cuts.
 */
#include "toolkit/asr/families/ctc/CtcText.h"

#include <cstdint>

namespace sonexa::ctc_text {

namespace {

// Length of the valid sequence at `i`, or 0 when it is not valid UTF-8.
size_t sequenceLength(std::string_view s, size_t i, char32_t& codePoint) {
    // Plain char may be signed; the cast makes bytes from 0x80 up count as 128 to 255.
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t length;
    char32_t minimum;
    // `minimum` is the smallest code point that needs this length, which later rejects overlong
    // forms: C0 80 decodes to 0, below 0x80.
    if ((lead & 0xE0) == 0xC0) length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    else return 0;
    // Rejects a sequence cut off by the end of the text and keeps the reads below in bounds.
    if (i + length > s.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 96 81 goes from 0x2 to 0x96 to 0x2581.
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

bool isSpaceSeparatorOrTab(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

template <typename Predicate>
std::string trim(std::string_view text, Predicate shouldTrim) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        const size_t length = sequenceLength(text, begin, c);
        // The length is tested first because `c` may be unset when it is 0.
        if (length == 0 || !shouldTrim(c)) break;
        begin += length;
    }
    // Walk forward to find where the trailing run of trimmable characters starts.
    size_t end = begin;
    size_t i = begin;
    while (i < text.size()) {
        char32_t c;
        size_t length = sequenceLength(text, i, c);
        // An invalid byte counts as one character that neither trim set contains, so it is kept.
        if (length == 0) length = 1, c = 0xFFFD;
        i += length;
        // `end` moves only past kept characters, so inner spaces survive: " a b " gives "a b".
        if (!shouldTrim(c)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        char32_t c;
        const size_t length = sequenceLength(bytes, i, c);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string lossyUtf8(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        char32_t c;
        const size_t length = sequenceLength(bytes, i, c);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Advancing by one byte gives each bad byte its own replacement: a trailing E2 96
            // becomes two.
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    return trim(text, [](char32_t c) { return isSpaceSeparatorOrTab(c) || isLineBreak(c); });
}

std::string trimWhitespace(std::string_view text) {
    return trim(text, isSpaceSeparatorOrTab);
}

} // namespace sonexa::ctc_text
