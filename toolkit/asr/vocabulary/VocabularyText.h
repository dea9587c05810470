#pragma once

#include <cstdint>
#include <string>

// Unicode helpers of vocabulary boosting, kept apart so that ICU stays out of every other header.
// Thread rule: pure functions, safe from any thread.
namespace sonexa::VocabularyText {

// Unicode default case mapping, no locale.
std::string lowercased(const std::string& text);
// Full Unicode upper-case mapping, no locale.
std::string uppercased(const std::string& text);
// Letters, marks and numbers.
bool isAlphanumeric(char32_t codePoint);
bool isUppercase(char32_t codePoint);
bool isLowercase(char32_t codePoint);
// Compatibility composition (NFKC); the text unchanged when ICU cannot normalise it.
std::string nfkc(const std::string& text);
// The text with diacritics removed (decomposed, combining marks dropped, recomposed).
std::string foldDiacritics(const std::string& text);
// Number of user-perceived characters (extended grapheme clusters).
std::int64_t characterCount(const std::string& text);

bool containsControlOrFormat(const std::string& text);
bool containsDecimalDigit(const std::string& text);
// True when a code point lies outside letters and marks, horizontal spaces (Zs and tab), "-" and "'".
bool containsUnusualCharacter(const std::string& text);
// Drops every whitespace character but the plain space, cluster by cluster.
std::string keepOnlyPlainSpaces(const std::string& text);
// True for the whitespace and line-break code points that trimming removes.
bool isWhitespaceOrNewline(char32_t codePoint);
// The text without leading and trailing whitespace and line breaks.
std::string trimmed(const std::string& text);

} // namespace sonexa::VocabularyText
