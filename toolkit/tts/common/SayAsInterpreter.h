#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonexa {

// The ten digit words, indexed by digit value.
const std::array<std::string, 10>& digitWordTable();

// English words for numbers, dates, times, telephone numbers and fractions: what a say-as element
// is replaced by. Whatever cannot be read comes back as text; nothing here fails.
// Thread rule: pure functions; the shared formatter and tables are made once and only read afterwards.
namespace SayAsInterpreter {

// Parses an optional "+" or "-" followed by ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The one spell-out formatter of the process: English cardinal words of a signed 64-bit integer
// (lower case, "twenty-one", no "and"), or nothing. Guarded, so any thread may call it.
class SpellOutFormatter {
public:
    std::optional<std::string> string(std::int64_t value) const;
    SpellOutFormatter(const SpellOutFormatter&) = delete;
    SpellOutFormatter& operator=(const SpellOutFormatter&) = delete;
    ~SpellOutFormatter();

private:
    SpellOutFormatter();
    friend const SpellOutFormatter& spellOutFormatter();
    struct Implementation;
    Implementation* implementation_;
};
const SpellOutFormatter& spellOutFormatter();

const std::map<std::int64_t, std::string>& ordinalWordTable();
// Entry 0 is empty, then "January" ... "December".
const std::array<std::string, 13>& monthNames();

// cardinal(n): the formatter's words for n, or its decimal digits when it gives none.
std::string cardinal(std::int64_t n);

std::string cardinalWords(const std::string& text);
std::string ordinalWord(std::int64_t n);
std::string cardinalToOrdinal(const std::string& words, std::int64_t n);
std::string yearWords(std::int64_t year);
std::string digitWords(const std::string& text);

std::string interpret(const std::string& content, const std::string& interpretAs,
                      const std::optional<std::string>& format);
std::string spellCharacters(const std::string& content);
std::string interpretOrdinal(const std::string& content);
std::string interpretDate(const std::vector<std::int64_t>& numbers, const std::string& format);
std::string interpretTime(const std::string& content);
std::string durationWords(const std::string& content);
std::string clockTimeWords(const std::string& content);
std::string interpretTelephone(const std::string& content);
std::string interpretFraction(const std::string& content);
std::optional<std::string> simpleFractionWords(const std::string& text);
std::string fractionWords(std::int64_t numerator, std::int64_t denominator);

} // namespace SayAsInterpreter
} // namespace sonexa
