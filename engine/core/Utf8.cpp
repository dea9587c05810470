/*
 * Splits text into user-perceived characters by repairing the UTF-8, letting ICU find the
 * boundaries and converting each span back to UTF-8.
 */
#include "engine/core/Utf8.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace auralex::utf8 {

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> result;
    if (text.empty()) return result;
    // Repairing first gives the ICU path and the fallback the same well-formed input.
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
    // Boundaries are UTF-16 offsets, so spans are cut from the UTF-16 string, not from the UTF-8
    // one. For "ab", first() gives 0, then next() gives 1, 2 and DONE.
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        result.push_back(std::move(cluster));
    }
    return result;
}

} // namespace auralex::utf8
