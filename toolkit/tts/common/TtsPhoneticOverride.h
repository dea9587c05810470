#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonexa {

// One word whose pronunciation the caller fixed, replacing the lexicon and the grapheme-to-phoneme
// models for that word. Thread rule: a plain value.
struct TtsPhoneticOverride {
    // 0-based index of the word in the text the producing step returned.
    std::int64_t wordIndex = 0;
    // The phoneme text cut into pieces (each producer says how).
    std::vector<std::string> tokens;
    // One text per Unicode code point of the phoneme text, whitespace included.
    std::vector<std::string> scalarTokens;
    // The phoneme text as written.
    std::string raw;
    // The word the phonemes belong to.
    std::string word;

    bool operator==(const TtsPhoneticOverride&) const = default;
};

// What the text preprocessor hands to a synthesizer. Thread rule: a plain value.
struct TtsPreprocessingResult {
    std::string text;
    // Ascending by wordIndex.
    std::vector<TtsPhoneticOverride> phoneticOverrides;

    bool operator==(const TtsPreprocessingResult&) const = default;
};

} // namespace sonexa
