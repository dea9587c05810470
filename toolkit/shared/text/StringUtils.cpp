/*
 * Splits UTF-8 text into user-perceived characters with ICU and measures edit distance over them.
 * The string overload of levenshteinDistance passes two such vectors to the template in the
 * header, so an accented letter costs one edit however it is encoded.
 */
#include "toolkit/shared/text/StringUtils.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace sonexa::StringUtils {

std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // One check covers both ICU calls, since they do nothing once the status holds a failure.
    if (U_FAILURE(status) || !breaks || !nfc) {
        // Without ICU's data, fall back to one element per code unit run of the whole text.
        for (char c : text) out.emplace_back(1, c);
        return out;
    }
    // The iterator refers to this string rather than owning it, so it must stay unchanged until
    // the loop ends.
    breaks->setText(unicode);
    int32_t start = breaks->first();
    // Each boundary, a UTF-16 offset, ends one cluster and starts the next.
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        UErrorCode normalizeStatus = U_ZERO_ERROR;
        // Composition turns "e" followed by U+0301 into the single "é", so both spellings compare
        // equal. If it fails, the cluster is kept as it was.
        icu::UnicodeString cluster = nfc->normalize(unicode.tempSubStringBetween(start, end), normalizeStatus);
        std::string utf8;
        (U_SUCCESS(normalizeStatus) ? cluster : unicode.tempSubStringBetween(start, end)).toUTF8String(utf8);
        out.push_back(std::move(utf8));
    }
    return out;
}

std::int64_t levenshteinDistance(const std::string& a, const std::string& b) {
    return levenshteinDistance(characters(a), characters(b));
}

} // namespace sonexa::StringUtils
