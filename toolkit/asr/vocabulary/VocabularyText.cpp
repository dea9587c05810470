/*
 * Wraps ICU so that callers work with UTF-8 strings: each text is converted to UTF-16, examined or
 * changed there, and converted back. Tests on text walk it by code point, while counting and space
 * removal go by whole characters from StringUtils. Malformed UTF-8 turns into U+FFFD on the way
 * in, so it does not come back byte for byte.
 */
#include "toolkit/asr/vocabulary/VocabularyText.h"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "toolkit/shared/text/StringUtils.h"

namespace sonexa::VocabularyText {

namespace {

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// moveIndex32 steps over a surrogate pair as one unit, so the predicate sees whole code points. It
// stops at the first hit, and empty text gives false.
template <typename Predicate>
bool anyCodePoint(const std::string& text, Predicate predicate) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
        if (predicate(unicode.char32At(i))) return true;
    }
    return false;
}

} // namespace

// The root locale is passed explicitly because ICU would otherwise use the process default, and a
// Turkish one maps "I" to a dotless "ı".
std::string lowercased(const std::string& text) {
    return utf8(icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()));
}

std::string uppercased(const std::string& text) {
    return utf8(icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()));
}

bool isAlphanumeric(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isUppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

bool isLowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

std::string nfkc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || !normalizer) return text;
    icu::UnicodeString out = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    return U_FAILURE(status) ? text : utf8(out);
}

std::string foldDiacritics(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    // A transliterator is costly to build and not safe to share mutably; one per thread.
    thread_local std::unique_ptr<icu::Transliterator> folding(icu::Transliterator::createInstance(
        "NFD; [:Nonspacing Mark:] Remove; NFC", UTRANS_FORWARD, status));
    // The initializer runs once per thread, so if creation fails there, every later call on that
    // thread returns its text unchanged. Letters without a decomposition, such as "ø", also stay,
    // while "é" becomes "e".
    if (!folding) return text;
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    folding->transliterate(unicode);
    return utf8(unicode);
}

std::int64_t characterCount(const std::string& text) {
    return static_cast<std::int64_t>(StringUtils::characters(text).size());
}

bool containsControlOrFormat(const std::string& text) {
    return anyCodePoint(text, [](UChar32 c) {
        const int8_t type = u_charType(c);
        return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    });
}

bool containsDecimalDigit(const std::string& text) {
    return anyCodePoint(text, [](UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; });
}

bool containsUnusualCharacter(const std::string& text) {
    return anyCodePoint(text, [](UChar32 c) {
        const uint32_t mask = U_GET_GC_MASK(c);
        // Digits and punctuation such as "3" or "." fall through and count as unusual. Tab needs
        // its own exception because its category is control, not space.
        if (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ZS_MASK)) return false;
        return c != U'\t' && c != U'-' && c != U'\'';
    });
}

bool isWhitespaceOrNewline(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) || c == U'\u0085';
}

std::string keepOnlyPlainSpaces(const std::string& text) {
    std::string out;
    for (const std::string& character : StringUtils::characters(text)) {
        const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(character);
        // Requires a single code point, so a space carrying a combining mark is kept. Dropped
        // characters leave no gap: "a", tab, "b" becomes "ab".
        const bool isSpace = character != " " && unicode.length() > 0 && unicode.countChar32() == 1 &&
                             isWhitespaceOrNewline(static_cast<char32_t>(unicode.char32At(0)));
        // A cluster of CR LF is one character and whitespace as a whole.
        const bool isLineBreakPair = character == "\r\n";
        if (!isSpace && !isLineBreakPair) out += character;
    }
    return out;
}

// Moves both ends inward by code point. For two spaces, "a" and a space, start becomes 2 and end
// 3, leaving "a"; text of whitespace only ends with start equal to end and gives an empty string.
std::string trimmed(const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    int32_t start = 0, end = unicode.length();
    while (start < end && isWhitespaceOrNewline(static_cast<char32_t>(unicode.char32At(start))))
        start = unicode.moveIndex32(start, 1);
    while (end > start) {
        const int32_t previous = unicode.moveIndex32(end, -1);
        if (!isWhitespaceOrNewline(static_cast<char32_t>(unicode.char32At(previous)))) break;
        end = previous;
    }
    return utf8(unicode.tempSubStringBetween(start, end));
}

} // namespace sonexa::VocabularyText
