/*
 * Converts bytes to base64 and clock times to UTC text, and both back, so that UserDefaults can
 * keep them as JSON strings. The functions share no state. The two decoders check their whole
 * input and return an absent value for anything malformed, never a partial result. Times pass
 * through a count of days since 1970: formatISO8601 splits it with civilFromDays, and parseISO8601
 * rebuilds it with daysFromCivil, its inverse.
 */
#include "platform/defaults/DefaultsEncoding.h"

#include <array>
#include <limits>

namespace platform::detail {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The position of the character in kAlphabet, or -1 for any other character, '=' included;
// decodeBase64 relies on that to refuse padding in the wrong place.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // (153 * n + 2) / 5 is the number of days before month n counted from March: 0 for March, 31
    // for April, 61 for May. The -3 wraps in unsigned arithmetic, and the sum wraps back to m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 is the count for 1970-01-01: era 4 gives 584388, doe
    // is 135080, and the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Runs the steps of daysFromCivil backwards. For day 0, doe is 135080, yoe 369, doy 306 and mp 10,
// which gives January 1 of 369 + 1600 + 1 = 1970.
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far before dividing by 365; otherwise the last days of a
    // long cycle would land in the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; parseISO8601 checks it first.
unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads exactly count decimal digits. Signs, blanks and a text that ends too early give an absent
// value, so callers need no length check of their own.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

// Pads with zeros on the left; a value wider than the width is written in full.
void appendPadded(std::string& out, std::int64_t value, int width) {
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) < width)
        out.append(static_cast<std::size_t>(width) - text.size(), '0');
    out += text;
}

} // namespace

std::string encodeBase64(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four groups of six: 0x4d 0x61 0x6e becomes "TWFu".
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, with zero bits in place of the missing ones. A single 0x4d
        // becomes "TQ==".
        const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts only in the last group of four. An '=' anywhere else reaches base64Value
        // and is refused.
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (padding == 1 && text[i + 2] == '=')
            return std::nullopt; // "x=y=" is not padding
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded places add six zero bits, so n has 24 bits in every case and the shifts below
            // hold. "TQ==" gives 0x4d0000, of which just the top byte is kept.
            const int value = k >= 4 - padding ? 0 : base64Value(text[i + k]);
            if (value < 0)
                return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1)
            out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::string formatISO8601(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;
    std::int64_t days = sinceEpoch / kNanosPerDay;
    std::int64_t nanosOfDay = sinceEpoch % kNanosPerDay;
    // Division truncates towards zero, so a time before 1970 leaves a negative rest. One
    // nanosecond before the epoch becomes day -1 with 23:59:59.999999999.
    if (nanosOfDay < 0) {
        nanosOfDay += kNanosPerDay;
        --days;
    }
    const Civil date = civilFromDays(days);
    const std::int64_t secondsOfDay = nanosOfDay / 1000000000LL;
    const std::int64_t fraction = nanosOfDay % 1000000000LL;

    std::string out;
    appendPadded(out, date.year, 4);
    out += '-';
    appendPadded(out, date.month, 2);
    out += '-';
    appendPadded(out, date.day, 2);
    out += 'T';
    appendPadded(out, secondsOfDay / 3600, 2);
    out += ':';
    appendPadded(out, secondsOfDay / 60 % 60, 2);
    out += ':';
    appendPadded(out, secondsOfDay % 60, 2);
    if (fraction != 0) {
        out += '.';
        // Takes the shortest of 3, 6 or 9 digits that loses nothing: 250000000 is written as
        // "250", 250000 as "000250".
        if (fraction % 1000000 == 0)
            appendPadded(out, fraction / 1000000, 3);
        else if (fraction % 1000 == 0)
            appendPadded(out, fraction / 1000, 6);
        else
            appendPadded(out, fraction, 9);
    }
    out += 'Z';
    return out;
}

std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    // The month is tested before daysInMonth uses it. A leap second, written as 60, is refused.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        int count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // A tenth digit would be finer than a nanosecond; the text is refused rather than
            // rounded.
            if (++count > 9)
                return std::nullopt;
            nanos = nanos * 10 + (text[at] - '0');
            ++at;
        }
        if (count == 0)
            return std::nullopt;
        // Scales the fraction to nanoseconds: ".25" reads as 25 with two digits, and seven more
        // factors of ten make it 250000000.
        for (int k = count; k < 9; ++k)
            nanos *= 10;
    }
    std::int64_t offsetSeconds = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const auto offsetHours = digits(text, at + 1, 2);
        const auto offsetMinutes = digits(text, at + 4, 2);
        if (!offsetHours || !offsetMinutes || at + 3 >= text.size() || text[at + 3] != ':' || *offsetHours > 23 ||
            *offsetMinutes > 59)
            return std::nullopt;
        // Seconds ahead of UTC, subtracted further down: 12:00 at +02:00 is 10:00 UTC. Working in
        // seconds lets the shift cross into another day or year.
        offsetSeconds = (text[at] == '+' ? 1 : -1) * static_cast<std::int64_t>(*offsetHours * 3600 + *offsetMinutes * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone makes the whole text invalid.
    if (at != text.size())
        return std::nullopt;

    const std::int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                                 offsetSeconds;
    // system_clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000LL - 1;
    // Checked before multiplying, as signed overflow is undefined. The second held back in kLimit
    // leaves room for the added fraction.
    if (seconds > kLimit || seconds < -kLimit)
        return std::nullopt;
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(seconds * 1000000000LL + nanos)));
}

} // namespace platform::detail
