#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 helpers of the text front end over ICU, so ICU's headers stay in the .cpp files.
// Thread rule: stateless functions; safe from any thread.
namespace sonexa::UnicodeText {

// One user-perceived character (extended grapheme cluster) as a byte range of the text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

// The extended grapheme clusters of a text, in order. Invalid UTF-8 bytes become characters of
// their own.
std::vector<Span> characterSpans(std::string_view text);
// Calls `visit` with each character in order, without holding them all; stops when it returns false.
void forEachCharacter(std::string_view text, const std::function<bool(const Span&)>& visit);
std::vector<std::string> characters(std::string_view text);

// Decodes the code point at `position` and moves past it; an invalid byte yields U+FFFD.
char32_t nextCodePoint(std::string_view text, std::size_t& position);
std::vector<char32_t> codePoints(std::string_view text);
void appendCodePoint(std::string& out, char32_t codePoint);
// One text per code point, invalid bytes kept as they are.
std::vector<std::string> codePointTexts(std::string_view text);

bool isValidUtf8(std::string_view text);

std::string nfc(std::string_view text);
// Unicode default lower-case mapping, independent of any locale.
std::string lowercased(std::string_view text);

// Unicode properties of one code point.
bool isAlphabetic(char32_t c);
bool hasNumericType(char32_t c);
bool isEmoji(char32_t c);
bool isWhiteSpace(char32_t c);
// Space separators (category Zs) and U+0009.
bool isSpaceOrTab(char32_t c);
// Nonspacing, spacing combining or enclosing mark.
bool isMark(char32_t c);
// General category L* or M*.
bool isLetterOrMark(char32_t c);
// General category Nd.
bool isDecimalDigit(char32_t c);

// Removes spaces and tabs (space separators and U+0009) from both ends.
std::string_view trimSpacesAndTabs(std::string_view text);
// Removes White_Space characters, line breaks included, from both ends.
std::string_view trimWhitespace(std::string_view text);

} // namespace sonexa::UnicodeText
