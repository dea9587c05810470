#pragma once

#include <string>
#include <string_view>

// Rewrites Chinese text before tokenisation: line breaks, superscript units, digits, full stops,
// hyphen separators, blanks beside CJK characters, brackets, long dashes and trailing commas.
// Thread rule: pure functions.
namespace sonexa::CosyVoice3ChineseNormalizer {

// True for the empty text, or when every scalar is punctuation, a symbol, a space separator or a tab.
bool isOnlyPunctuation(std::string_view text);
// True when some scalar lies in U+4E00...U+9FFF.
bool containsChinese(std::string_view text);
// ASCII digits to Chinese numerals, one by one.
std::string replaceCharacters(std::string_view text);
// Drops every blank except one between two ASCII non-blank characters.
std::string removeBlanks(std::string_view text);
std::string removeBrackets(std::string_view text);
// A trailing run of "，", "," or "、" becomes one "。".
std::string replaceTrailingCommas(std::string_view text);
std::string normalize(std::string_view text);

} // namespace sonexa::CosyVoice3ChineseNormalizer
