/*
 * Decodes, repairs, cuts and encodes UTF-8. Decoding and repair rest on step(), which judges the
 * sequence at one position and reports its length; the callers loop over it and differ in how far
 * they move after an ill-formed one. Encoding and cutting do not call step(), so they do no
 * validation of their own.
 */
#include "platform/foundation/Utf8.h"

namespace platform::utf8 {

namespace {

bool inRange(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The flag changes only the move after an ill-formed part. For "\xE2\x82" step() reports length 2:
// moving by 2 gives one replacement, while moving by 1 meets 0x82 alone and gives a second.
std::string repaired(std::string_view bytes, bool replaceEachByte) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Step s = step(bytes, pos);
        out.append(s.wellFormed ? bytes.substr(pos, s.length) : replacementText);
        pos += s.wellFormed || !replaceEachByte ? s.length : 1;
    }
    return out;
}

} // namespace

// Follows the table of well-formed byte sequences of the Unicode standard, where the second byte's
// range depends on the lead; that alone rules out overlong forms, surrogates and values past U+10FFFF.
Step step(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) return {lead, 1};

    std::size_t count = 0;
    unsigned char secondLow = 0x80, secondHigh = 0xBF;
    char32_t scalar = 0;
    if (inRange(lead, 0xC2, 0xDF)) {
        count = 2;
        scalar = lead & 0x1F;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        count = 3;
        scalar = lead & 0x0F;
        // After E0, a second byte below A0 would spell a value under U+0800, which fits in two
        // bytes; after ED, one above 9F would spell a surrogate.
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (inRange(lead, 0xF0, 0xF4)) {
        count = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        // Left over are stray continuation bytes (80 to BF), C0 and C1, which could only begin
        // overlong forms, and F5 to FF.
        return {replacementCharacter, 1, false};
    }

    std::size_t consumed = 1;
    for (; consumed < count; ++consumed) {
        if (pos + consumed >= bytes.size()) return {replacementCharacter, consumed, false};
        const auto byte = static_cast<unsigned char>(bytes[pos + consumed]);
        const bool ok = consumed == 1 ? inRange(byte, secondLow, secondHigh) : inRange(byte, 0x80, 0xBF);
        // The byte that broke the sequence is not counted, so decoding resumes on it: in "\xE2"
        // followed by "A", the A survives.
        if (!ok) return {replacementCharacter, consumed, false};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    return {scalar, count};
}

std::u32string toScalars(std::string_view text) {
    std::u32string out;
    // A scalar takes at least one byte, so this is always enough room.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Step s = step(text, pos);
        out.push_back(s.scalar);
        pos += s.length;
    }
    return out;
}

std::string decodeLossy(std::string_view bytes) { return repaired(bytes, false); }

char32_t nextScalarPerByte(std::string_view text, std::size_t& pos) {
    const Step s = step(text, pos);
    pos += s.wellFormed ? s.length : 1;
    return s.scalar;
}

std::string decodeLossyPerByte(std::string_view bytes) { return repaired(bytes, true); }

std::string_view prefixWithin(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. With C3 A9 after "a" and a limit of 2, the cut moves from 2 to 1 and leaves "a".
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// The limits are where 7, 11 and 16 payload bits run out. U+00E9 takes two bytes: 0xC0 | 3 gives
// C3, and 0x80 | 0x29 gives A9.
void appendScalar(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string fromScalars(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) appendScalar(out, c);
    return out;
}

} // namespace platform::utf8
