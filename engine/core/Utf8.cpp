#include "engine/core/Utf8.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace auralex::utf8 {

namespace {

struct Step {
    char32_t scalar; // replacementCharacter when the bytes are ill-formed
    size_t length;   // bytes consumed, at least 1
    bool wellFormed = true;
};

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// One scalar from position `pos`, following the well-formed byte sequences of
// the Unicode standard; an ill-formed sequence consumes its maximal subpart.
Step next(std::string_view bytes, size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) return {lead, 1};

    size_t count = 0;
    unsigned char secondLow = 0x80, secondHigh = 0xBF;
    char32_t scalar = 0;
    if (inRange(lead, 0xC2, 0xDF)) {
        count = 2;
        scalar = lead & 0x1F;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        count = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (inRange(lead, 0xF0, 0xF4)) {
        count = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return {replacementCharacter, 1, false};
    }

    size_t consumed = 1;
    for (; consumed < count; ++consumed) {
        if (pos + consumed >= bytes.size()) return {replacementCharacter, consumed, false};
        const auto byte = static_cast<unsigned char>(bytes[pos + consumed]);
        const bool ok = consumed == 1 ? inRange(byte, secondLow, secondHigh) : inRange(byte, 0x80, 0xBF);
        if (!ok) return {replacementCharacter, consumed, false};
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    return {scalar, count};
}

} // namespace

std::u32string toScalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const Step step = next(text, pos);
        out.push_back(step.scalar);
        pos += step.length;
    }
    return out;
}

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

std::string decodeLossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        const Step step = next(bytes, pos);
        if (!step.wellFormed) {
            out.append(replacementText);
        } else {
            out.append(bytes.substr(pos, step.length));
        }
        pos += step.length;
    }
    return out;
}

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> result;
    if (text.empty()) return result;
    const std::string valid = decodeLossy(text);
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(valid);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without break rules fall back to one character per scalar.
        for (char32_t c : toScalars(valid)) result.push_back(fromScalars(std::u32string_view(&c, 1)));
        return result;
    }
    breaks->setText(unicode);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        result.push_back(std::move(cluster));
    }
    return result;
}

} // namespace auralex::utf8
