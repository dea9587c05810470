/*
 * Turns the content of a say-as element into spoken English words. The entry point interpret
 * normalises the kind and the content, then hands over to one reader per kind; these pick the
 * numbers out of the text and word them with the cardinal, ordinal, year and digit helpers
 * declared in the same header. Readers signal failure through an empty optional or an empty
 * string, which their callers turn back into the written content. The only shared state is a few
 * constant tables and patterns, built on first use.
 */
#include "toolkit/tts/common/SayAsInterpreter.h"

#include "toolkit/tts/common/Regex.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa::SayAsInterpreter {

namespace {

// Matches digits only, so separators, including "-", never become signs: "2024-03-05" gives 2024,
// 3 and 5.
const Regex& dateNumberPattern() {
    static const Regex pattern("\\d+");
    return pattern;
}
const Regex& minutesPattern() {
    static const Regex pattern("(\\d+)'");
    return pattern;
}
const Regex& secondsPattern() {
    static const Regex pattern("(\\d+)\"");
    return pattern;
}

std::string trimmed(std::string_view text) { return std::string(UnicodeText::trimSpacesAndTabs(text)); }

// The numeric characters of a text, in order.
std::string numericCharacters(const std::string& text) {
    std::string kept;
    for (const auto& span : UnicodeText::characterSpans(text)) {
        const std::string_view character = span.of(text);
        std::size_t position = 0;
        if (UnicodeText::hasNumericType(UnicodeText::nextCodePoint(character, position))) kept += character;
    }
    return kept;
}

// Empty pieces are dropped, so repeated, leading or trailing separators do not count: "1//2" gives
// "1" and "2".
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(separator, start);
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!piece.empty()) pieces.emplace_back(piece);
        // Needed before the step below: npos + 1 wraps to 0 and the scan would start over without
        // end.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out.push_back(' ');
        out += item;
    }
    return out;
}

} // namespace

const std::array<std::string, 13>& monthNames() {
    static const std::array<std::string, 13> names{"",     "January", "February",  "March",   "April",    "May",     "June",
                                                   "July", "August",  "September", "October", "November", "December"};
    return names;
}

// Chooses the reader by kind. Readers get the trimmed content, but an unknown kind returns the
// content exactly as passed, outer blanks included.
std::string interpret(const std::string& content, const std::string& interpretAs,
                      const std::optional<std::string>& format) {
    // Lower-casing first, trimming second, as the kind is matched exactly afterwards.
    const std::string kind = trimmed(UnicodeText::lowercased(interpretAs));
    const std::string c = trimmed(content);
    if (kind == "characters" || kind == "spell-out") return spellCharacters(c);
    if (kind == "cardinal" || kind == "number") return cardinalWords(c);
    if (kind == "ordinal") return interpretOrdinal(c);
    if (kind == "digits") return digitWords(c);
    if (kind == "date") {
        std::vector<std::int64_t> numbers;
        // A run of digits too large for 64 bits is skipped, so the numbers after it move up one
        // place in the date order.
        for (const auto& match : dateNumberPattern().matches(c))
            if (const auto value = parseInteger(match.text(c))) numbers.push_back(*value);
        if (numbers.empty()) return c;
        // A missing format means month, day, year. The format is lower-cased but not trimmed, so "
        // dmy" is not recognised and interpretDate falls back to the same order.
        const std::string f = format ? UnicodeText::lowercased(*format) : std::string("mdy");
        std::string words = interpretDate(numbers, f);
        return words.empty() ? c : words;
    }
    if (kind == "time") return interpretTime(c);
    if (kind == "telephone") return interpretTelephone(c);
    if (kind == "fraction") return interpretFraction(c);
    return content;
}

std::string spellCharacters(const std::string& content) { return joined(UnicodeText::characters(content)); }

// The digit filter removes suffixes, commas and signs before parsing: "21st" becomes 21 and then
// "twenty-first". Without a usable number the content is returned as is.
std::string interpretOrdinal(const std::string& content) {
    const auto value = parseInteger(numericCharacters(content));
    return value ? ordinalWord(*value) : content;
}

// Pairs the numbers by position with the items of the format and returns an empty string when they
// do not fit. {3, 5, 2024} with "mdy" gives "March fifth twenty twenty-four".
std::string interpretDate(const std::vector<std::int64_t>& numbers, const std::string& format) {
    enum class Item { month, day, year };
    struct Row {
        const char* format;
        std::vector<Item> items;
    };
    static const std::vector<Row> rows{
        {"mdy", {Item::month, Item::day, Item::year}}, {"dmy", {Item::day, Item::month, Item::year}},
        {"ymd", {Item::year, Item::month, Item::day}}, {"md", {Item::month, Item::day}},
        {"dm", {Item::day, Item::month}},              {"y", {Item::year}},
        {"m", {Item::month}},                          {"d", {Item::day}}};
    // The first row doubles as the default for unknown formats, so "mdy" must stay first.
    const Row* row = &rows[0];
    for (const Row& candidate : rows)
        if (format == candidate.format) row = &candidate;
    // Too few numbers fail, while surplus ones are ignored: "md" with three numbers reads the
    // first two.
    if (numbers.size() < row->items.size()) return {};
    std::vector<std::string> words;
    for (std::size_t i = 0; i < row->items.size(); ++i) {
        const std::int64_t n = numbers[i];
        switch (row->items[i]) {
        case Item::month:
            // Protects the table index below and keeps the empty entry 0 from being spoken.
            if (n < 1 || n > 12) return {};
            words.push_back(monthNames()[static_cast<std::size_t>(n)]);
            break;
        case Item::day: words.push_back(ordinalWord(n)); break;
        case Item::year: words.push_back(yearWords(n)); break;
        }
    }
    return joined(words);
}

// Quote marks are tested before the colon, so text containing both is read as a duration.
std::string interpretTime(const std::string& content) {
    if (content.find('\'') != std::string::npos || content.find('"') != std::string::npos) return durationWords(content);
    if (content.find(':') != std::string::npos) return clockTimeWords(content);
    return content;
}

// Reads minutes before ' and seconds before ", in either order of appearance but always spoken
// minutes first: 5'30" gives "five minutes thirty seconds". Zero parts are left out, and if
// nothing remains the content is returned unchanged.
std::string durationWords(const std::string& content) {
    std::int64_t minutes = 0;
    if (const auto match = minutesPattern().firstMatch(content))
        minutes = parseInteger(match->group(content, 1)).value_or(0);
    std::optional<std::int64_t> seconds;
    if (const auto match = secondsPattern().firstMatch(content)) seconds = parseInteger(match->group(content, 1));
    std::vector<std::string> items;
    if (minutes >= 1) items.push_back(cardinal(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds && *seconds >= 1) items.push_back(cardinal(*seconds) + (*seconds == 1 ? " second" : " seconds"));
    return items.empty() ? content : joined(items);
}

// Uses the first two numbers as hour and minute and ignores later ones: "14:05:30" gives "fourteen
// oh five". A piece that is not a plain integer is skipped, so "12:30 pm" leaves one number and
// comes back unchanged.
std::string clockTimeWords(const std::string& content) {
    std::vector<std::int64_t> numbers;
    for (const auto& piece : split(content, ':'))
        if (const auto value = parseInteger(trimmed(piece))) numbers.push_back(*value);
    if (numbers.size() < 2) return content;
    const std::int64_t h = numbers[0];
    const std::int64_t m = numbers[1];
    if (m == 0) return cardinal(h) + " o'clock";
    if (m >= 1 && m <= 9) return cardinal(h) + " oh " + cardinal(m);
    return cardinal(h) + " " + cardinal(m);
}

std::string interpretTelephone(const std::string& content) { return digitWords(numericCharacters(content)); }

// Tries a mixed number first, with a space or "+" between the parts: "1 1/2" and "1+1/2" both give
// "one and one half".
std::string interpretFraction(const std::string& content) {
    std::string spaced = content;
    for (char& c : spaced)
        if (c == '+') c = ' ';
    const auto pieces = split(spaced, ' ');
    if (pieces.size() == 2) {
        const auto whole = parseInteger(pieces[0]);
        const auto fraction = simpleFractionWords(pieces[1]);
        if (whole && fraction) return cardinal(*whole) + " and " + *fraction;
    }
    // Works on the original content, which catches blanks around the slash. "3 /4" also splits
    // into two pieces, but "/4" alone is no fraction, so it is read here as "three quarters".
    if (auto words = simpleFractionWords(content)) return *words;
    return content;
}

std::optional<std::string> simpleFractionWords(const std::string& text) {
    const auto pieces = split(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto numerator = parseInteger(trimmed(pieces[0]));
    const auto denominator = parseInteger(trimmed(pieces[1]));
    // A zero or negative denominator is refused, leaving the caller to return the written text.
    if (!numerator || !denominator || *denominator <= 0) return std::nullopt;
    return fractionWords(*numerator, *denominator);
}

// Halves and quarters have their own words; other denominators use the ordinal, with "s" unless
// the numerator is exactly 1. So 2/3 gives "two thirds", 1/21 "one twenty-first" and 0/2 "zero
// halves".
std::string fractionWords(std::int64_t numerator, std::int64_t denominator) {
    if (denominator == 2 || denominator == 4) {
        const char* singular = denominator == 2 ? "half" : "quarter";
        const char* plural = denominator == 2 ? "halves" : "quarters";
        if (numerator == 1) return std::string("one ") + singular;
        return cardinal(numerator) + " " + plural;
    }
    std::string ordinal = ordinalWord(denominator);
    if (numerator != 1) ordinal += "s";
    return cardinal(numerator) + " " + ordinal;
}

} // namespace sonexa::SayAsInterpreter
