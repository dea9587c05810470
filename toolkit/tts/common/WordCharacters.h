#pragma once

#include <array>
#include <string_view>

namespace sonexa {

// The characters that make up a word, on which every word index of a phonetic override rests: a
// letter, a number, one of the word apostrophes, or an emoji. Characters are extended grapheme
// clusters given as UTF-8. Thread rule: pure functions.

// U+0027, U+02BC, U+201B, U+2035, U+2032.
const std::array<char32_t, 5>& wordApostrophes();

// True when any code point of the character has the Emoji or Emoji_Presentation property.
bool isEmojiCharacter(std::string_view character);

bool isWordCharacter(std::string_view character);

} // namespace sonexa
