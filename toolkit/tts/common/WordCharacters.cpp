/*
 * Decides whether one grapheme cluster belongs to a word. Tests on the first code point come
 * first, and the emoji scan over the whole cluster is the last resort.
 */
#include "toolkit/tts/common/WordCharacters.h"

#include <algorithm>

#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

const std::array<char32_t, 5>& wordApostrophes() {
    static constexpr std::array<char32_t, 5> apostrophes{U'\u0027', U'\u02BC', U'\u201B', U'\u2035', U'\u2032'};
    return apostrophes;
}

bool isEmojiCharacter(std::string_view character) {
    std::size_t position = 0;
    while (position < character.size())
        if (UnicodeText::isEmoji(UnicodeText::nextCodePoint(character, position))) return true;
    return false;
}

bool isWordCharacter(std::string_view character) {
    if (character.empty()) return false;
    std::size_t position = 0;
    const char32_t first = UnicodeText::nextCodePoint(character, position);
    // Marks after the base letter are not looked at, so "e" plus U+0301 counts.
    if (UnicodeText::isAlphabetic(first) || UnicodeText::hasNumericType(first)) return true;
    const auto& apostrophes = wordApostrophes();
    // An apostrophe must be the whole character; one carrying a combining mark does not pass this
    // test.
    if (position == character.size() && std::find(apostrophes.begin(), apostrophes.end(), first) != apostrophes.end())
        return true;
    return isEmojiCharacter(character);
}

} // namespace sonexa
