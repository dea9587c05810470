// Spoken number words: the shared spell-out formatter and the cardinal, ordinal, year and digit
// readings built on it.

#include "toolkit/tts/common/SayAsInterpreter.h"

#include <memory>
#include <mutex>

#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

const std::array<std::string, 10>& digitWordTable() {
    static const std::array<std::string, 10> table{"zero", "one", "two",   "three", "four",
                                                   "five", "six", "seven", "eight", "nine"};
    return table;
}

// Reads the whole text or nothing: blanks, separators, a second sign or a value out of range give
// no result. Callers trim or filter beforehand.
std::optional<std::int64_t> SayAsInterpreter::parseInteger(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Refuses both the empty text and a sign with no digits after it.
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    constexpr std::int64_t minimum = INT64_MIN;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The first test keeps value * 10 from overflowing, and the second keeps the subtraction
        // below in range. After 922337203685477580, a digit 8 still fits and reaches the minimum
        // exactly, while a 9 is refused.
        if (value < minimum / 10 || value * 10 < minimum + digit) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign; negating it would overflow.
    if (value == minimum) return std::nullopt;
    return -value;
}

namespace SayAsInterpreter {

// Defined here so that the header needs no ICU types. Being reached through a pointer, the mutex
// can be locked from the const method string.
struct SpellOutFormatter::Implementation {
    std::mutex mutex; // ICU formatters are not safe for concurrent formatting
    std::unique_ptr<icu::RuleBasedNumberFormat> format;
};

// A failure to create the ICU format is not thrown; format stays null and string then returns
// nothing, which sends callers to their digit or text fallbacks.
SpellOutFormatter::SpellOutFormatter() : implementation_(new Implementation) {
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
    if (U_SUCCESS(status)) {
        format->setMaximumFractionDigits(0);
        format->setRoundingMode(icu::NumberFormat::kRoundDown);
        implementation_->format = std::move(format);
    }
}

SpellOutFormatter::~SpellOutFormatter() { delete implementation_; }

std::optional<std::string> SpellOutFormatter::string(std::int64_t value) const {
    // Held until the result has been converted, so concurrent callers take turns on the single ICU
    // object.
    std::lock_guard lock(implementation_->mutex);
    if (!implementation_->format) return std::nullopt;
    icu::UnicodeString words;
    implementation_->format->format(static_cast<int64_t>(value), words);
    if (words.isEmpty()) return std::nullopt;
    std::string out;
    words.toUTF8String(out);
    return out;
}

// The language makes initialisation of a local static thread-safe, so simultaneous first calls
// still create one formatter.
const SpellOutFormatter& spellOutFormatter() {
    static const SpellOutFormatter formatter;
    return formatter;
}

// Answers 1 to 19 without the formatter; larger numbers, zero and negative ones are derived by
// ordinalWord.
const std::map<std::int64_t, std::string>& ordinalWordTable() {
    static const std::map<std::int64_t, std::string> table{
        {1, "first"},       {2, "second"},     {3, "third"},       {4, "fourth"},      {5, "fifth"},
        {6, "sixth"},       {7, "seventh"},    {8, "eighth"},      {9, "ninth"},       {10, "tenth"},
        {11, "eleventh"},   {12, "twelfth"},   {13, "thirteenth"}, {14, "fourteenth"}, {15, "fifteenth"},
        {16, "sixteenth"},  {17, "seventeenth"}, {18, "eighteenth"}, {19, "nineteenth"}};
    return table;
}

std::string cardinal(std::int64_t n) { return spellOutFormatter().string(n).value_or(std::to_string(n)); }

// Drops everything but numeric characters and hyphens, then parses: "1,234" becomes 1234 and "-5"
// keeps its sign. A hyphen elsewhere, as in "10-20", makes the parse fail, and the text is
// returned unchanged.
std::string cardinalWords(const std::string& text) {
    std::string kept;
    for (const auto& span : UnicodeText::characterSpans(text)) {
        const std::string_view character = span.of(text);
        std::size_t position = 0;
        const char32_t first = UnicodeText::nextCodePoint(character, position);
        if (character == "-" || UnicodeText::hasNumericType(first)) kept += character;
    }
    if (kept.empty()) return text;
    const auto value = parseInteger(kept);
    if (!value) return text;
    return spellOutFormatter().string(*value).value_or(text);
}

namespace {
bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

// Changes only the end of the cardinal words, so whatever precedes the last word is kept: 121
// turns "one hundred twenty-one" into "one hundred twenty-first".
std::string cardinalToOrdinal(const std::string& words, std::int64_t n) {
    const std::int64_t r = n % 100;
    struct Teen {
        std::int64_t r;
        const char* ending;
        const char* ordinal;
    };
    // Teens are checked on the last two digits before the last digit is looked at. For 112,
    // "twelve" does not end in "two", so the table below would miss it and "th" would be added to
    // the full word.
    for (const Teen& teen : {Teen{11, "eleven", "eleventh"}, Teen{12, "twelve", "twelfth"}, Teen{13, "thirteen", "thirteenth"}})
        if (r == teen.r && endsWith(words, teen.ending))
            return words.substr(0, words.size() - std::string_view(teen.ending).size()) + teen.ordinal;
    const std::int64_t d = n % 10;
    struct Row {
        std::int64_t d;
        const char* ending;
        std::size_t dropped;
        const char* appended;
    };
    // Each row says how many letters to cut and what to add: 20 cuts the "y" of "twenty" and adds
    // "ieth"; 25 cuts "five" and adds "fifth".
    static const Row rows[] = {{0, "y", 1, "ieth"},    {1, "one", 3, "first"},  {2, "two", 3, "second"},
                               {3, "three", 5, "third"}, {5, "five", 4, "fifth"}, {8, "eight", 5, "eighth"},
                               {9, "nine", 4, "ninth"}};
    // The digit alone is not enough. 100 ends in 0, but "hundred" has no "y" and becomes
    // "hundredth"; 115 ends in 5, but "fifteen" does not end in "five" and becomes "fifteenth".
    for (const Row& row : rows)
        if (row.d == d && endsWith(words, row.ending)) return words.substr(0, words.size() - row.dropped) + row.appended;
    return words + "th";
}

// Falls back in steps: the table, then the converted cardinal words, then digits with "th" if the
// formatter gives nothing.
std::string ordinalWord(std::int64_t n) {
    const auto& table = ordinalWordTable();
    if (const auto found = table.find(n); found != table.end()) return found->second;
    if (const auto words = spellOutFormatter().string(n)) return cardinalToOrdinal(*words, n);
    return std::to_string(n) + "th";
}

// Reads four-digit years as two pairs: 1999 gives "nineteen ninety-nine", 1905 "nineteen oh five"
// and 1900 "nineteen hundred". Years outside 1000 to 9999 are read as plain cardinals.
std::string yearWords(std::int64_t year) {
    if (year < 1000 || year > 9999) return cardinal(year);
    const std::int64_t hi = year / 100;
    const std::int64_t lo = year % 100;
    // Must precede the general case, which would say "twenty hundred". The test for 2001 to 2009
    // likewise comes before the "oh" reading, so 2005 is "two thousand five".
    if (lo == 0 && year == 2000) return "two thousand";
    if (lo == 0) return cardinal(hi) + " hundred";
    if (year >= 2001 && year <= 2009) return "two thousand " + cardinal(lo);
    if (lo >= 10) return cardinal(hi) + " " + cardinal(lo);
    return cardinal(hi) + " oh " + cardinal(lo);
}

// Speaks ASCII digits one by one and skips all other characters, so "4-2" gives "four two"; text
// without such digits gives an empty string.
std::string digitWords(const std::string& text) {
    std::string out;
    for (const auto& span : UnicodeText::characterSpans(text)) {
        const std::string_view character = span.of(text);
        if (character.size() != 1 || character[0] < '0' || character[0] > '9') continue;
        if (!out.empty()) out.push_back(' ');
        out += digitWordTable()[static_cast<std::size_t>(character[0] - '0')];
    }
    return out;
}

} // namespace SayAsInterpreter
} // namespace sonexa
