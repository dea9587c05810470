/*
 * Maps languages to codes and scripts, and uses script tests on word pieces to choose among a
 * recognizer's top-K tokens. The selection strips word markers from each candidate's vocabulary
 * entry, rejects pieces with a character foreign to the wanted script, and keeps the highest
 * score. Its probability is then computed over the whole candidate list, not only the accepted
 * ones. The code table, the script split and the language list all depend on the order of the
 * Language enumerators.
 */
#include "toolkit/shared/text/Language.h"

#include <cmath>
#include <limits>

#include "platform/foundation/Utf8.h"

namespace sonexa {

namespace {

// Indexed by the enumerator's value, so the entries must keep the order of Language.
constexpr const char* kCodes[] = {"en", "es", "fr", "de", "it", "pt", "ro", "pl", "cs",
                                  "sk", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr"};

// ASCII digits and punctuation and combining accents pass, while a typographic apostrophe (U+2019)
// lies outside these ranges and counts as non-Latin.
bool isLatinScalar(char32_t c) {
    return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0xFF) || (c >= 0x100 && c <= 0x24F) ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x1E00 && c <= 0x1EFF);
}

// Digits and ASCII punctuation fit both scripts, so "12" is accepted for either; a Latin letter
// such as "a" or "é" is not.
bool isCyrillicOrAsciiNonLetter(char32_t c) {
    if (c >= 0x400 && c <= 0x4FF) return true;
    const bool asciiLetter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return c >= 0x20 && c <= 0x7F && !asciiLetter;
}

// Removes the marker wherever it occurs, comparing its whole UTF-8 sequence and copying other
// bytes one at a time.
std::string withoutWordMarkers(const std::string& piece) {
    static const std::string marker = "\u2581";
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size();) {
        if (piece.compare(i, marker.size(), marker) == 0) {
            i += marker.size();
        } else {
            out += piece[i++];
        }
    }
    return out;
}

} // namespace

const std::array<Language, 18>& allLanguages() {
    static const std::array<Language, 18> all = [] {
        std::array<Language, 18> a{};
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<Language>(i);
        return a;
    }();
    return all;
}

std::string rawValue(Language language) { return kCodes[static_cast<size_t>(language)]; }

std::optional<Language> languageFromRawValue(const std::string& raw) {
    for (Language language : allLanguages())
        if (rawValue(language) == raw) return language;
    return std::nullopt;
}

Script script(Language language) {
    // Bosnian is 12 and Russian 13, so the split holds only while the Cyrillic languages stay
    // together at the end of the enum.
    return static_cast<int>(language) > 12 ? Script::cyrillic : Script::latin;
}

bool hasNonLatinCharacters(const std::string& text) {
    for (char32_t c : platform::utf8::toScalars(text))
        if (!isLatinScalar(c)) return true;
    return false;
}

bool hasNonCyrillicCharacters(const std::string& text) {
    for (char32_t c : platform::utf8::toScalars(text))
        if (!isCyrillicOrAsciiNonLetter(c)) return true;
    return false;
}

std::optional<std::pair<std::int64_t, float>> selectTopKTokenForScript(
    const std::vector<std::int64_t>& topKIds, const std::vector<float>& topKLogits,
    const std::unordered_map<std::int64_t, std::string>& vocabulary, bool wantCyrillic) {
    // Lists of unequal length are cut to the shorter one, so each index is valid in both.
    const size_t k = std::min(topKIds.size(), topKLogits.size());
    if (k == 0) return std::nullopt;
    std::optional<size_t> winner;
    for (size_t i = 0; i < k; ++i) {
        const auto found = vocabulary.find(topKIds[i]);
        if (found == vocabulary.end()) continue;
        const std::string rest = withoutWordMarkers(found->second);
        // A piece that is nothing but markers has no script and is accepted for either.
        if (!rest.empty() && (wantCyrillic ? hasNonCyrillicCharacters(rest) : hasNonLatinCharacters(rest))) continue;
        // The strict comparison lets the earlier candidate win a tie.
        if (!winner || topKLogits[i] > topKLogits[*winner]) winner = i;
    }
    if (!winner) return std::nullopt;

    float maxLogit = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < k; ++i) maxLogit = std::max(maxLogit, topKLogits[i]);
    float probability = 0;
    // Subtracting the largest score keeps every exponent at or below zero, so exp cannot overflow.
    // For scores 2, 1, 0 with the second chosen, the result is 0.368 / (1 + 0.368 + 0.135), about
    // 0.245. With an infinite maximum the token is still returned, with probability 0.
    if (std::isfinite(maxLogit)) {
        float sum = 0;
        for (size_t i = 0; i < k; ++i) sum += std::exp(topKLogits[i] - maxLogit);
        // A NaN score makes the sum NaN, which fails this test and leaves the probability at 0.
        if (sum > 0) {
            probability = std::min(std::exp(topKLogits[*winner] - maxLogit) / sum, 1.0f);
            if (std::isnan(probability)) probability = 0;
        }
    }
    return std::make_pair(topKIds[*winner], probability);
}

} // namespace sonexa
