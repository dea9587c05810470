#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonexa {

enum class Script { latin, cyrillic };

// The languages the multilingual transducer recognizer can be told about.
enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, polish, czech, slovak, slovenian,
    croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian,
};

const std::array<Language, 18>& allLanguages();
std::string rawValue(Language language);
std::optional<Language> languageFromRawValue(const std::string& raw);
Script script(Language language);

// Script tests on a word piece (UTF-8); both are false for an empty piece.
bool hasNonLatinCharacters(const std::string& text);
bool hasNonCyrillicCharacters(const std::string& text);

// Picks the best-scoring top-K candidate whose piece (without "▁") fits the wanted script, with its
// softmax probability over all K scores.
std::optional<std::pair<std::int64_t, float>> selectTopKTokenForScript(
    const std::vector<std::int64_t>& topKIds, const std::vector<float>& topKLogits,
    const std::unordered_map<std::int64_t, std::string>& vocabulary, bool wantCyrillic);

} // namespace sonexa
