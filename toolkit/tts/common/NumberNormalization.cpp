// The number steps of the text preprocessor: currency, clock times, decimals, units and integers.

#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include "toolkit/tts/common/OverrideAnchors.h"
#include "toolkit/tts/common/Regex.h"
#include "toolkit/tts/common/SayAsInterpreter.h"
#include "toolkit/tts/common/TtsTextPreprocessor.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa::TtsTextPreprocessor {

namespace {

// Gives nothing when the digits do not parse as an integer, and leaves the fallback to the caller:
// some keep the figures, expandIntegers passes the empty result on.
std::optional<std::string> words(std::string_view digits) {
    const auto value = SayAsInterpreter::parseInteger(digits);
    if (!value) return std::nullopt;
    return SayAsInterpreter::spellOutFormatter().string(*value);
}

// Speaks each digit by itself, which keeps zeros that a parsed number would lose: "05" gives two
// words, not one.
std::string digitByDigit(std::string_view digits) {
    std::string out;
    for (const char c : digits) {
        // Works on bytes, so this also drops digits of other scripts and keeps the table index
        // within 0 to 9.
        if (c < '0' || c > '9') continue;
        if (!out.empty()) out.push_back(' ');
        out += digitWordTable()[static_cast<std::size_t>(c - '0')];
    }
    return out;
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Changes ASCII bytes in place and leaves the others alone, so the length stays the same.
// expandUnits depends on that: it uses offsets found in the lowered text on the original.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Minor units from the fraction digits of an amount: two digits are the count they spell, one digit
// is tens of the minor unit ("$2.5" is fifty cents), longer fractions round to the nearest minor unit.
// Returns the whole part carried over (0 or 1) and the count.
std::pair<int, int> minorUnits(std::string_view fraction) {
    if (fraction.empty()) return {0, 0};
    // "5" gives 50, "05" gives 5 and "50" gives 50.
    int count = (fraction[0] - '0') * 10 + (fraction.size() >= 2 ? fraction[1] - '0' : 0);
    // The third digit alone decides the rounding: "125" gives 13 and "994" gives 99. "999" reaches
    // 100, which becomes a carry of one whole unit and no minor units.
    if (fraction.size() > 2 && fraction[2] >= '5') ++count;
    if (count == 100) return {1, 0};
    return {0, count};
}

std::string currencyUnit(const std::string& name, std::int64_t count) {
    // Zero takes the plural, as in "zero dollars".
    return count == 1 ? name : name + "s";
}

std::string minorCurrencyUnit(const std::string& name, std::int64_t count) {
    // "pence" is the plural already; one of them is a penny.
    if (name == "pence") return count == 1 ? "penny" : "pence";
    return count == 1 ? name : name + "s";
}

} // namespace

std::optional<CurrencyName> currencyName(char32_t symbol) {
    switch (symbol) {
    case U'$': return CurrencyName{"dollar", "cent"};
    case U'£': return CurrencyName{"pound", "pence"};
    case U'€': return CurrencyName{"euro", "cent"};
    default: return std::nullopt;
    }
}

// Has to see the amounts before expandDecimals and expandIntegers do, since those would replace
// the figures behind the symbol and leave nothing to match.
std::string expandCurrency(const std::string& text) {
    if (text.find('$') == std::string::npos && text.find("£") == std::string::npos && text.find("€") == std::string::npos)
        return text;
    // The first alternative takes an amount with an optional fraction and any number of scale
    // words, so "$5 hundred million" is one match.
    static const Regex pattern("[\\$£€]\\d+(?:\\.\\d+)?(?:\\ hundred|\\ thousand|\\ (?:[bm]|tr)illion)*\\b|"
                               "[\\$£€]\\d+\\.\\d\\d?\\b");
    return pattern.rewrite(text, [&](const Regex::Match& match) -> std::optional<std::string> {
        const std::string_view matched = match.text(text);
        std::size_t position = 0;
        // Moves position past the symbol, which is one byte for "$", two for "£" and three for "€"
        // in UTF-8.
        const auto name = currencyName(UnicodeText::nextCodePoint(matched, position));
        if (!name) return std::nullopt;
        const std::string_view rest = matched.substr(position);
        // Without a space the search gives npos, and the substr below then takes the rest as the
        // number. With one, scale keeps its leading space: "$1.5 billion" splits into "1.5" and "
        // billion", and can be appended as it is.
        const std::size_t space = rest.find(' ');
        const std::string_view number = rest.substr(0, space);
        const std::string_view scale = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
        const std::size_t point = number.find('.');
        const std::string_view wholeDigits = number.substr(0, point);
        const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : number.substr(point + 1);
        auto whole = SayAsInterpreter::parseInteger(wholeDigits);
        if (!whole) return std::nullopt;
        if (!scale.empty()) {
            // "$1.5 billion": the number as spoken, its scale words, then the unit in the plural.
            std::string spoken = words(wholeDigits).value_or(std::string(wholeDigits));
            // Before a scale word the fraction is not a count of cents, so its digits are read out
            // one by one: "one point five billion dollars".
            if (!fraction.empty()) spoken += " point " + digitByDigit(fraction);
            return spoken + std::string(scale) + " " + name->unit + "s";
        }
        const auto [carry, minor] = minorUnits(fraction);
        // Adding the carry to the largest 64-bit value would be signed overflow.
        if (carry && *whole == INT64_MAX) return std::nullopt;
        *whole += carry;
        // Uses the amount after the carry, so "$0.999" has whole part 1 and is spoken as "one
        // dollar".
        const std::string wholeWords = SayAsInterpreter::spellOutFormatter().string(*whole).value_or(std::to_string(*whole));
        std::string spoken = wholeWords + " " + currencyUnit(name->unit, *whole);
        // "$5.00" ends after the dollars, while "$2.5" goes on with "and fifty cents".
        if (minor != 0)
            spoken += " and " + SayAsInterpreter::spellOutFormatter().string(minor).value_or(std::to_string(minor)) + " " +
                      minorCurrencyUnit(name->minorUnit, minor);
        return spoken;
    });
}

// Leaves the hour and minute as figures; expandIntegers can turn them into words when it runs
// afterwards.
std::string expandClockTimes(const std::string& text) {
    if (text.find(':') == std::string::npos) return text;
    // Hours run from 1 to 12 without a leading zero, so "13:45" and "09:30" do not match.
    static const Regex pattern("\\b(?:[1-9]|1[0-2]):[0-5]\\d\\b");
    return pattern.rewrite(text, [&](const Regex::Match& match) -> std::optional<std::string> {
        const std::string_view matched = match.text(text);
        const std::size_t colon = matched.find(':');
        if (colon == 0 || colon == std::string_view::npos || matched.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        const auto h = SayAsInterpreter::parseInteger(matched.substr(0, colon));
        const auto m = SayAsInterpreter::parseInteger(matched.substr(colon + 1));
        if (!h || !m) return std::nullopt;
        // "3:00" becomes "3 o'clock", "3:05" becomes "3 oh 5" and "3:30" becomes "3 30". Parsing
        // the minutes drops their leading zero, which "oh" restores in speech.
        if (*m == 0) return std::to_string(*h) + " o'clock";
        if (*m <= 9) return std::to_string(*h) + " oh " + std::to_string(*m);
        return std::to_string(*h) + " " + std::to_string(*m);
    });
}

// Belongs before expandIntegers, which would take the two sides of the point as separate numbers.
std::string expandDecimals(const std::string& text) {
    if (text.find('.') == std::string::npos) return text;
    static const Regex pattern("\\b\\d*\\.\\d+(?=\\s|[a-zA-Z]|$)");
    return pattern.rewrite(text, [&](const Regex::Match& match) -> std::optional<std::string> {
        const std::string_view matched = match.text(text);
        const std::size_t point = matched.find('.');
        if (matched.find('.', point + 1) != std::string_view::npos) return std::nullopt;
        const std::string_view first = matched.substr(0, point);
        // The first part is empty when a letter stands right before the point: in "x.5" only ".5"
        // is replaced and " point " brings its own space. A whole part too large to parse keeps
        // its figures.
        std::string spoken = first.empty() ? std::string() : words(first).value_or(std::string(first));
        spoken += " point " + digitByDigit(matched.substr(point + 1));
        // The lookahead leaves the next character outside the match, so it can be read at
        // match.end. Without the extra space "2.5km" would run together as "fivekm".
        if (match.end < text.size()) {
            const char next = text[match.end];
            if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) spoken.push_back(' ');
        }
        return spoken;
    });
}

std::string pluralizeUnit(const std::string& name) {
    // Irregular and already plural names; the rules below would make "foots" or "degrees Celsiuses".
    if (name == "foot") return "feet";
    if (name == "pence" || name == "pounds" || name.rfind("degrees ", 0) == 0) return name;
    // The order of the tests matters: "pounds" has to be caught above, or this rule would make
    // "poundses". "inch" becomes "inches" here.
    if (endsWith(name, "s") || endsWith(name, "x") || endsWith(name, "ch") || endsWith(name, "sh")) return name + "es";
    if (endsWith(name, "y") && name.size() > 1) {
        // A vowel before the y keeps it, as in "days"; otherwise it changes, as in "centuries".
        const char before = name[name.size() - 2];
        if (before == 'a' || before == 'e' || before == 'i' || before == 'o' || before == 'u') return name + "s";
        return name.substr(0, name.size() - 1) + "ies";
    }
    if (endsWith(name, "f")) return name.substr(0, name.size() - 1) + "ves";
    if (endsWith(name, "fe")) return name.substr(0, name.size() - 2) + "ves";
    return name + "s";
}

// Some table names are already plural, so the singular must be derived as well: "degrees Celsius"
// becomes "degree Celsius", where 8 is the length of "degrees ".
std::string unitNameForCount(const std::string& name, bool isOne) {
    if (!isOne) return pluralizeUnit(name);
    if (name == "pounds") return "pound";
    if (name.rfind("degrees ", 0) == 0) return "degree " + name.substr(8);
    return name;
}

const UnitTable& massUnits() {
    // "lb" cannot match the start of "lbs", because the patterns want a word boundary after the
    // abbreviation. Running the "ton" row over "1 ton", which the "t" row may have written,
    // changes nothing.
    static const UnitTable table{{"g", "gram"},    {"kg", "kilogram"}, {"mg", "milligram"}, {"lb", "pound"},
                                 {"lbs", "pounds"}, {"oz", "ounce"},    {"t", "ton"},        {"ton", "ton"}};
    return table;
}
const UnitTable& volumeUnits() {
    static const UnitTable table{{"ml", "milliliter"}, {"l", "liter"},     {"cl", "centiliter"},    {"dl", "deciliter"},
                                 {"fl oz", "fluid ounce"}, {"cup", "cup"}, {"pt", "pint"},          {"qt", "quart"},
                                 {"gal", "gallon"},    {"tsp", "teaspoon"}, {"tbsp", "tablespoon"}};
    return table;
}
const UnitTable& lengthUnits() {
    static const UnitTable table{{"mm", "millimeter"}, {"cm", "centimeter"}, {"m", "meter"}, {"km", "kilometer"},
                                 {"in", "inch"},       {"ft", "foot"},       {"yd", "yard"}, {"mi", "mile"}};
    return table;
}
const UnitTable& temperatureUnits() {
    // The rows with a degree sign match "20°C"; the bare letters are for "20 C", since the sign
    // would stand between the number and the letter.
    static const UnitTable table{{"°C", "degrees Celsius"}, {"°F", "degrees Fahrenheit"}, {"°K", "degrees Kelvin"},
                                 {"C", "degrees Celsius"},  {"F", "degrees Fahrenheit"}};
    return table;
}
const UnitTable& timeUnits() {
    static const UnitTable table{{"s", "second"}, {"sec", "second"}, {"min", "minute"}, {"hr", "hour"}, {"h", "hour"}};
    return table;
}

// The vocabulary of the number-word pattern. "point" is in it so that the output of expandDecimals
// still counts as a number: "two point five kg" becomes "two point five kilograms". Entries must
// be lower-case ASCII letters, because wordsMayPrecede and wordRuns look for nothing else in
// ASCII.
const std::vector<std::string>& unitNumberWords() {
    static const std::vector<std::string> table{
        "zero",    "one",     "two",     "three",    "four",    "five",     "six",     "seven",   "eight",
        "nine",    "ten",     "eleven",  "twelve",   "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
        "eighteen", "nineteen", "twenty", "thirty",   "forty",   "fifty",    "sixty",   "seventy", "eighty",
        "ninety",  "hundred", "thousand", "million", "billion", "trillion", "point"};
    return table;
}

namespace {

// The two patterns of one unit row, compiled once per process.
struct UnitPatterns {
    // Group 1 is the number. Space before the abbreviation is optional and case must match: "5kg"
    // fits, "5 KG" does not.
    std::unique_ptr<Regex> digits;
    // Group 1 is the run of number words. At least one space is required and case is ignored, so
    // "five KG" fits.
    std::unique_ptr<Regex> numberWords;
};

// The reference stays valid after the lock is released, because entries are never erased and a
// std::map does not move its elements when it grows.
const UnitPatterns& unitPatterns(const std::string& abbreviation) {
    static std::mutex mutex;
    static std::map<std::string, UnitPatterns> cache;
    std::lock_guard lock(mutex);
    auto found = cache.find(abbreviation);
    if (found != cache.end()) return found->second;
    std::string alternatives;
    for (const auto& word : unitNumberWords()) {
        if (!alternatives.empty()) alternatives.push_back('|');
        alternatives += Regex::escapedPattern(word);
    }
    const std::string escaped = Regex::escapedPattern(abbreviation);
    UnitPatterns patterns;
    patterns.digits = std::make_unique<Regex>("\\b(\\d+(?:\\.\\d+)?)\\s*" + escaped + "\\b");
    patterns.numberWords = std::make_unique<Regex>("\\b((?:" + alternatives + ")(?:\\s+(?:" + alternatives + "))*)\\s+" +
                                                       escaped + "\\b",
                                                   Regex::caseInsensitive);
    return cache.emplace(abbreviation, std::move(patterns)).first->second;
}

} // namespace

namespace {

bool isAsciiWordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The unit patterns are costly to run over long texts, and most rows cannot match at all. These
// checks look at each occurrence of the abbreviation and rule a pass out only when no occurrence can
// be part of a match; anything outside ASCII next to it (digits and spaces of other scripts, letters
// that case-fold to ASCII) counts as a possible match.

// "\b(\d+(?:\.\d+)?)\s*" + abbreviation + "\b": a digit before the abbreviation and any spaces.
bool digitsMayPrecede(const std::string& text, const std::string& abbreviation) {
    // Steps on by one byte after each occurrence, so overlapping ones are seen too.
    for (std::size_t at = text.find(abbreviation); at != std::string::npos; at = text.find(abbreviation, at + 1)) {
        const std::size_t after = at + abbreviation.size();
        // A word byte here rules out the closing "\b". This holds because each abbreviation in the
        // tables ends in a letter.
        if (after < text.size() && isAsciiWordByte(static_cast<unsigned char>(text[after]))) continue;
        std::size_t before = at;
        while (before > 0 && isAsciiSpace(static_cast<unsigned char>(text[before - 1]))) --before;
        if (before == 0) continue;
        const auto c = static_cast<unsigned char>(text[before - 1]);
        // In "12 kg" the space is stepped over and the 2 found. A true result only means that the
        // pattern must be tried; for "20°C" and the row "C" the last byte of the sign gives true
        // and the pattern then finds nothing.
        if ((c >= '0' && c <= '9') || c >= 0x80) return true;
    }
    return false;
}

// Number words, white space, then the abbreviation, in any letter case (`lowered` is the text with its
// ASCII letters lower-cased).
bool wordsMayPrecede(const std::string& lowered, const std::string& abbreviation) {
    for (std::size_t at = lowered.find(abbreviation); at != std::string::npos; at = lowered.find(abbreviation, at + 1)) {
        const std::size_t after = at + abbreviation.size();
        if (after < lowered.size() && isAsciiWordByte(static_cast<unsigned char>(lowered[after]))) continue;
        if (at == 0) continue;
        const auto space = static_cast<unsigned char>(lowered[at - 1]);
        // Unlike the digit pattern, this one needs white space in front; a byte outside ASCII may
        // belong to a space of another script.
        if (!isAsciiSpace(space) && space < 0x80) continue;
        std::size_t before = at;
        while (before > 0 && isAsciiSpace(static_cast<unsigned char>(lowered[before - 1]))) --before;
        if (before == 0) continue;
        const auto c = static_cast<unsigned char>(lowered[before - 1]);
        // Any letter will do, so "some kg" also passes and is left to the pattern. A wrong true
        // costs time, while a wrong false would lose a replacement.
        if ((c >= 'a' && c <= 'z') || c >= 0x80) return true;
    }
    return false;
}

// A match of the number-word pattern holds only number words, white space and the abbreviation: ASCII
// letters, spaces and characters outside ASCII. The runs of such bytes around the abbreviation's
// occurrences, in text order and without repeats, hold every match.
std::vector<std::pair<std::size_t, std::size_t>> wordRuns(const std::string& lowered, const std::string& abbreviation) {
    auto inRun = [&](std::size_t at) {
        const auto c = static_cast<unsigned char>(lowered[at]);
        return (c >= 'a' && c <= 'z') || isAsciiSpace(c) || c >= 0x80;
    };
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t at = lowered.find(abbreviation); at != std::string::npos; at = lowered.find(abbreviation, at + 1)) {
        // An occurrence inside the last run is covered already; skipping it keeps the runs apart
        // and in ascending order. In "two kg, five kg" the comma separates the runs [0, 6) and [7,
        // 15).
        if (!runs.empty() && at < runs.back().second) continue;
        std::size_t begin = at;
        while (begin > 0 && inRun(begin - 1)) --begin;
        std::size_t end = at + abbreviation.size();
        while (end < lowered.size() && inRun(end)) ++end;
        runs.emplace_back(begin, end);
    }
    return runs;
}

// Characters that case-insensitive matching may take for ASCII letters: the Kelvin sign, the long s,
// sharp s and the Latin ligatures.
bool mayFoldToAscii(const std::string& text) {
    // The last entry is only the first two bytes of a three-byte sequence, so one search covers
    // all the ligatures.
    for (const char* sequence : {"\u212A", "\u017F", "\u00DF", "\u1E9E", "\xEF\xAC"})
        if (text.find(sequence) != std::string::npos) return true;
    return false;
}

} // namespace

// Each row makes two passes, figures first and number words second, and works on the result of the
// rows before it. current and lowered must stay the same length with matching offsets, so each
// change to one is followed by a new copy of the other.
std::string expandUnits(const std::string& text, const UnitTable& table) {
    std::string current = text;
    std::string lowered = asciiLower(current);
    // Rewrites only put ASCII text in, so what may fold stays as the input has it.
    const bool folds = mayFoldToAscii(current);
    for (const auto& [abbreviation, name] : table) {
        // Filled in only when a check lets a pass through, so a row that cannot match compiles no
        // pattern.
        const UnitPatterns* patterns = nullptr;
        if (digitsMayPrecede(current, abbreviation)) {
            patterns = &unitPatterns(abbreviation);
            std::string next = patterns->digits->rewrite(current, [&](const Regex::Match& match) -> std::optional<std::string> {
                const std::string_view number = match.group(current, 1);
                double value = 0;
                const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
                // The whole number has to be consumed, so "1" and "1.0" take the singular and
                // "1.5" the plural. Digits that from_chars cannot read also take the plural.
                const bool one = error == std::errc() && end == number.data() + number.size() && value == 1.0;
                return std::string(number) + " " + unitNameForCount(name, one);
            });
            if (next != current) {
                current = std::move(next);
                lowered = asciiLower(current);
            }
        }
        const std::string loweredAbbreviation = asciiLower(abbreviation);
        // The check compares ASCII bytes and would miss a Kelvin sign standing for the k of "kg",
        // so a text with such characters goes straight to the pattern.
        if (folds || wordsMayPrecede(lowered, loweredAbbreviation)) {
            if (!patterns) patterns = &unitPatterns(abbreviation);
            auto spoken = [&](const Regex::Match& match) {
                const std::string_view words = match.group(current, 1);
                // Compares the whole run of words: "one kg" gives "kilogram", but "twenty one kg"
                // gives "kilograms".
                return std::string(words) + " " + unitNameForCount(name, words == "one");
            };
            std::string next;
            if (folds) {
                // wordRuns searches for the ASCII spelling too, so here the whole text is searched
                // instead.
                next = patterns->numberWords->rewrite(current, [&](const Regex::Match& match) -> std::optional<std::string> {
                    return spoken(match);
                });
            } else {
                // Only the runs around the abbreviation's occurrences are searched.
                std::vector<Regex::Match> matches;
                // The runs are found in lowered but searched in current, which works because their
                // offsets agree. Matches are gathered first, and current stays untouched while
                // their offsets refer to it.
                for (const auto& [begin, end] : wordRuns(lowered, loweredAbbreviation))
                    patterns->numberWords->forEachMatch(current, begin, end, [&](const Regex::Match& match) {
                        matches.push_back(match);
                        return true;
                    });
                if (!matches.empty()) {
                    // The 16 bytes per match are only an estimate of the growth; the string still
                    // grows if they run out.
                    next.reserve(current.size() + matches.size() * 16);
                    std::size_t copied = 0;
                    // Copies the text between matches unchanged and puts the spoken form in place
                    // of each match. This needs the matches in ascending order without overlap,
                    // which the order of the runs provides.
                    for (const auto& match : matches) {
                        next.append(current, copied, match.begin - copied);
                        next += spoken(match);
                        copied = match.end;
                    }
                    next.append(current, copied, std::string::npos);
                }
            }
            // next is empty when the runs held no match, and current must then be kept, not
            // replaced by nothing.
            if (!next.empty() && next != current) {
                current = std::move(next);
                lowered = asciiLower(current);
            }
        }
    }
    return current;
}

// Belongs after the other steps, whose patterns look for figures that this one removes.
std::string expandIntegers(const std::string& text) {
    // The boundaries want the digits to stand alone, so the 2 in "B2" is left as it is.
    static const Regex pattern("\\b\\d+\\b");
    return pattern.rewrite(text, [&](const Regex::Match& match) { return words(match.text(text)); });
}

} // namespace sonexa::TtsTextPreprocessor
