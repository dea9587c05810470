/*
 * Steps through UTF-8 text by code point or by grapheme cluster, and puts ICU's property,
 * normalization and case functions behind plain calls. Positions are byte offsets into the
 * caller's text, and nextCodePoint is the decoder behind validation, code point lists, trimming
 * and the fallback walk. characters builds on characterSpans, which builds on forEachCharacter.
 * The state kept between calls is per thread: one break iterator and a flag saying that a walk is
 * using it.
 */
#include "toolkit/tts/common/UnicodeText.h"

#include <memory>

#include "platform/foundation/Utf8.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace sonexa::UnicodeText {

namespace {

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// A character break iterator is costly to create; one per thread is kept and reset per text.
icu::BreakIterator* characterIterator() {
    // Runs once per thread. If ICU cannot create the iterator, null is kept for the rest of the
    // thread's life, so callers must check for it.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return iterator.get();
}

} // namespace

char32_t nextCodePoint(std::string_view text, std::size_t& position) {
    return platform::utf8::nextScalarPerByte(text, position);
}

bool isValidUtf8(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = position;
        const char32_t c = nextCodePoint(text, position);
        // U+FFFD is both the decoder's error value and a legal character. The legal one is read
        // from the three bytes EF BF BD; with other source bytes it means ill-formed input.
        if (c == 0xFFFD && !(position - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) out.push_back(nextCodePoint(text, position));
    return out;
}

void appendCodePoint(std::string& out, char32_t c) { platform::utf8::appendScalar(out, c); }

std::vector<std::string> codePointTexts(std::string_view text) {
    std::vector<std::string> out;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = position;
        nextCodePoint(text, position);
        out.emplace_back(text.substr(start, position - start));
    }
    return out;
}

void forEachCharacter(std::string_view text, const std::function<bool(const Span&)>& visit) {
    if (text.empty()) return;
    auto byCodePoint = [&] {
        std::size_t position = 0;
        while (position < text.size()) {
            const std::size_t start = position;
            nextCodePoint(text, position);
            if (!visit({start, position})) return;
        }
    };
    // ICU reads UTF-8 in place and reports byte offsets; ill-formed bytes are characters of their own.
    if (!isValidUtf8(text)) return byCodePoint();
    // The thread's iterator serves one walk at a time; a walk started from inside another (a visitor
    // that splits a word into characters) gets a copy of its own.
    thread_local bool walking = false;
    icu::BreakIterator* shared = characterIterator();
    std::unique_ptr<icu::BreakIterator> own;
    if (shared && walking) own.reset(shared->clone());
    // A failed clone during an outer walk leaves null here, which leads to the code point
    // fallback. Using the shared iterator instead would move the outer walk onto another text.
    icu::BreakIterator* iterator = own ? own.get() : walking ? nullptr : shared;
    UErrorCode status = U_ZERO_ERROR;
    // Declared after `own` and before `walk`, so destruction runs the other way: the iterator lets
    // go of the text, then the UText closes, then a cloned iterator is deleted.
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (!iterator || U_FAILURE(status)) return byCodePoint();
    iterator->setText(utext.get(), status);
    // The iterator keeps a pointer to the text; it is detached again however the walk ends.
    struct Walk {
        icu::BreakIterator* iterator;
        bool owned;
        Walk(icu::BreakIterator* i, bool o) : iterator(i), owned(o) {
            if (!owned) walking = true;
        }
        ~Walk() {
            iterator->setText(icu::UnicodeString());
            // A walk on a clone leaves the flag alone; clearing it there would offer the shared
            // iterator to the next inner walk while the outer one still needs it.
            if (!owned) walking = false;
        }
    } walk(iterator, own != nullptr);
    // Between two ASCII characters there is always a boundary, except inside CR LF; only characters
    // next to other scripts need the iterator's rules.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t start = 0;
    while (start < size) {
        std::size_t end;
        // The next byte matters because a combining mark may follow an ASCII letter. In "ab" the
        // first span is [0, 1) without ICU; in "e" plus U+0301 (65 CC 81) the byte CC sends the
        // step to the iterator, giving [0, 3).
        if (bytes[start] < 0x80 && (start + 1 == size || bytes[start + 1] < 0x80)) {
            end = start + 1 < size && bytes[start] == '\r' && bytes[start + 1] == '\n' ? start + 2 : start + 1;
        } else {
            const int32_t next = iterator->following(static_cast<int32_t>(start));
            end = next == icu::BreakIterator::DONE ? size : static_cast<std::size_t>(next);
        }
        if (!visit({start, end})) return;
        start = end;
    }
}

std::vector<Span> characterSpans(std::string_view text) {
    std::vector<Span> spans;
    forEachCharacter(text, [&](const Span& span) {
        spans.push_back(span);
        return true;
    });
    return spans;
}

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (const Span& span : characterSpans(text)) out.emplace_back(span.of(text));
    return out;
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls do nothing when handed a failed status, so an error from the check is cleared
    // before the full normalization is tried.
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString value =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    value.toLower(icu::Locale::getRoot());
    std::string out;
    value.toUTF8String(out);
    return out;
}

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool hasNumericType(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
// The Emoji property also covers the ASCII digits, "#" and "*", so these give true.
bool isEmoji(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI) ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}
bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool isSpaceOrTab(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }
bool isMark(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}
bool isLetterOrMark(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}
bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

namespace {
// Returns a view into the caller's text, so that text must outlive the result. Text made up wholly
// of trimmed characters gives an empty view.
template <typename Predicate>
std::string_view trimBy(std::string_view text, Predicate isTrimmed) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isTrimmed(nextCodePoint(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the start of the last code point. For
        // "a" plus U+3000 (61 E3 80 80) `start` goes from 3 to 1, the decoder ends at 4, and `end`
        // becomes 1 if U+3000 is trimmed.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        // The decoded code point must reach exactly to `end`. In "a", a space and a stray byte 80,
        // the step back lands on the space, which ends one byte short, so nothing is cut.
        if (!isTrimmed(nextCodePoint(text, probe)) || probe != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}
} // namespace

std::string_view trimSpacesAndTabs(std::string_view text) { return trimBy(text, isSpaceOrTab); }
std::string_view trimWhitespace(std::string_view text) { return trimBy(text, isWhiteSpace); }

} // namespace sonexa::UnicodeText
