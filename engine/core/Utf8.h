#pragma once

#include <string>
#include <string_view>
#include <vector>

// UTF-8 helpers shared by the tokenizer and the word split.
namespace auralex::utf8 {

inline constexpr char32_t replacementCharacter = U'\uFFFD';
inline constexpr std::string_view replacementText = "\xEF\xBF\xBD";

// Decodes UTF-8 into Unicode scalars; every maximal ill-formed subsequence becomes U+FFFD.
std::u32string toScalars(std::string_view text);

void appendScalar(std::string& out, char32_t scalar);
std::string fromScalars(std::u32string_view scalars);

// Turns arbitrary bytes into valid UTF-8, replacing each maximal ill-formed
// subsequence (such as a multi-byte character cut short) by one U+FFFD.
std::string decodeLossy(std::string_view bytes);

// The user-perceived characters (extended grapheme clusters) of a text, in order.
std::vector<std::string> characters(std::string_view text);

} // namespace auralex::utf8
