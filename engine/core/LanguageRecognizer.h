#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auralex {

// Guesses a text's language from its writing system: Han, kana, Hangul, Thai,
// Lao and Myanmar letters each point to one language. Texts written mainly in
// other scripts (Latin, Cyrillic, ...) give no answer.
class LanguageRecognizer {
public:
    // A language code such as "ja" or "zh", absent when the script decides nothing.
    static std::optional<std::string> dominantLanguage(std::string_view text);
};

} // namespace auralex
