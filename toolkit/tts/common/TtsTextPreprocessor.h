#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "toolkit/tts/common/TtsPhoneticOverride.h"

namespace sonexa {

// Turns the text a caller wants spoken into speakable English text with per-word phoneme overrides:
// typographic quotes, the SSML subset, thousands separators, ranges, currency, clock times, decimals,
// units, abbreviations, inline aliases ("[GPU](G P U)"), integers and inline overrides
// ("[tomato](/təˈmeɪtoʊ/)"). It reports no errors: a step that cannot read its match leaves it.
// Thread rule: pure functions; the constant tables and patterns are made once and only read afterwards.
namespace TtsTextPreprocessor {

TtsPreprocessingResult preprocess(const std::string& text);

// One text per Unicode code point, whitespace included.
std::vector<std::string> phonemeScalars(const std::string& text);

struct PhonemeTokens {
    std::vector<std::string> tokens;
    std::vector<std::string> scalarTokens;
    bool operator==(const PhonemeTokens&) const = default;
};
PhonemeTokens overridePhonemeTokens(const std::string& phonemeText);

// Pipeline steps.
std::string expandAbbreviations(const std::string& text);
std::string resolveInlineAliases(const std::string& text);

struct InlineOverride {
    std::string word;
    std::string raw;
    std::vector<std::string> tokens;
    std::vector<std::string> scalarTokens;
    // Byte position just after the ")".
    std::size_t end = 0;
};
// Reads "[word](/phonemes/)" starting at the "[" at byte `position`.
std::optional<InlineOverride> parseInlineOverride(const std::string& text, std::size_t position);
// The final text with every inline override replaced by its word, and the overrides indexed on it.
TtsPreprocessingResult assembleResult(const std::string& text);
std::vector<TtsPhoneticOverride> mergeOverrides(const std::vector<TtsPhoneticOverride>& ssml,
                                                const std::vector<TtsPhoneticOverride>& inlineOverrides);
// True when a code point of the character is not a mark.
bool hasNonMarkScalar(const std::string& character);

// Number steps.
using UnitTable = std::vector<std::pair<std::string, std::string>>; // abbreviation, singular name
const UnitTable& massUnits();
const UnitTable& volumeUnits();
const UnitTable& lengthUnits();
const UnitTable& temperatureUnits();
const UnitTable& timeUnits();
const std::vector<std::string>& unitNumberWords();

struct CurrencyName {
    std::string unit;
    std::string minorUnit;
};
// "$", "£", "€".
std::optional<CurrencyName> currencyName(char32_t symbol);

std::string expandCurrency(const std::string& text);
std::string expandClockTimes(const std::string& text);
std::string expandDecimals(const std::string& text);
std::string expandUnits(const std::string& text, const UnitTable& table);
std::string expandIntegers(const std::string& text);
std::string pluralizeUnit(const std::string& name);
// The unit name spoken after a count: singular for one, plural otherwise; names that are plural
// already ("pounds", "degrees Celsius") lose their plural for one.
std::string unitNameForCount(const std::string& name, bool isOne);

const std::vector<std::pair<std::string, std::string>>& abbreviationTable();

// Maps phoneme tokens onto a synthesizer's vocabulary: known symbols pass, neighbouring pairs that form
// a symbol join, common alternative IPA spellings go through the alias table, the rest is dropped.
std::vector<std::string> tokenizePhonemes(const std::vector<std::string>& tokens,
                                          const std::unordered_set<std::string>& vocabulary);
const std::vector<std::pair<std::string, std::string>>& ipaAliasTable();

} // namespace TtsTextPreprocessor
} // namespace sonexa
