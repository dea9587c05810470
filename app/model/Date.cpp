/*
 * Converts instants to and from two stored forms: UTC text with whole seconds, and a double
 * counting seconds since 2001. Both readers reduce their input to whole Unix seconds and compare
 * those with storableSecondsLimit before building a Date, so the clock's nanosecond count cannot
 * overflow. The two writers do not check the range themselves; isStorableDate answers that
 * question. Nothing is shared between calls.
 */
#include "app/model/Date.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace parlora {

namespace {

using namespace std::chrono;

constexpr std::int64_t referenceDateUnixSeconds = 978307200; // 2001-01-01T00:00:00Z

// Accepts plain digits, no sign or space. On failure value may hold a partial number, so callers
// use it only after true.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int& value)
{
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

} // namespace

bool isStorableDate(Date date)
{
    // Whole seconds toward the past, as both writers store them.
    return std::llabs(floor<seconds>(date).time_since_epoch().count()) <= storableSecondsLimit;
}

std::string formatInternetDateTime(Date date)
{
    const auto secondsSinceEpoch = floor<seconds>(date);
    const auto day = floor<days>(secondsSinceEpoch);
    const year_month_day ymd{day};
    // Flooring keeps the time of day non-negative before 1970: one second before the epoch is
    // 1969-12-31 with 23:59:59 left over.
    const hh_mm_ss<seconds> time{secondsSinceEpoch - day};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::optional<Date> parseInternetDateTime(std::string_view text)
{
    int yearValue = 0, monthValue = 0, dayValue = 0, hour = 0, minute = 0, second = 0;
    // The length check comes first because the fixed positions after it are indexed directly; 20
    // is 19 characters of date and time plus at least one for the zone.
    if (text.size() < 20 || !readDigits(text, 0, 4, yearValue) || text[4] != '-' ||
        !readDigits(text, 5, 2, monthValue) || text[7] != '-' || !readDigits(text, 8, 2, dayValue) ||
        text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
        !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const year_month_day ymd{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                             day{static_cast<unsigned>(dayValue)}};
    // Catches what the digit checks let through, such as month 13 or 30 February.
    if (!ymd.ok())
        return std::nullopt;

    int offsetMinutes = 0;
    const std::string_view zone = text.substr(19);
    // A fraction lands here as part of the zone: ".5Z" fails by length, ".123Z" by its missing
    // sign.
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if (zone.size() == 6 || zone.size() == 5) {
        const char sign = zone[0];
        int offsetHours = 0, offsetRest = 0;
        const bool colon = zone.size() == 6;
        if ((sign != '+' && sign != '-') || !readDigits(zone, 1, 2, offsetHours) ||
            (colon && zone[3] != ':') || !readDigits(zone, colon ? 4 : 3, 2, offsetRest) ||
            offsetHours > 23 || offsetRest > 59)
            return std::nullopt;
        // "-0530" gives -(5 * 60 + 30) = -330.
        offsetMinutes = (offsetHours * 60 + offsetRest) * (sign == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }

    // Local time runs ahead of UTC by the offset, hence the subtraction: 10:00 at +02:00 is
    // 08:00Z.
    const sys_seconds instant =
        sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - minutes{offsetMinutes};
    // Must precede the cast: four digits allow years up to 9999, far past what nanoseconds can
    // count.
    if (std::llabs(instant.time_since_epoch().count()) > storableSecondsLimit)
        return std::nullopt;
    return time_point_cast<Date::duration>(instant);
}

// Whole seconds and the fraction are handled apart: a double counting nanoseconds since 1970
// would lose the fraction's last digits.
double secondsSinceReferenceDate(Date date)
{
    const auto whole = floor<seconds>(date);
    const auto fraction = duration_cast<nanoseconds>(date - whole);
    return static_cast<double>(whole.time_since_epoch().count() - referenceDateUnixSeconds) +
           static_cast<double>(fraction.count()) / 1e9;
}

std::optional<Date> dateFromReferenceSeconds(double value)
{
    // Far outside the limit below; keeps the conversion to whole seconds defined.
    if (!std::isfinite(value) || std::fabs(value) > 1.0e12)
        return std::nullopt;
    // Floor, not truncation, mirrors the writer: -0.25 splits into -1 and 750,000,000 ns.
    const double whole = std::floor(value);
    // Rounding may give a full 1,000,000,000; the sum below carries it into the next second, for
    // which the limit leaves room.
    const auto fractionNanoseconds = std::llround((value - whole) * 1e9);
    const auto unixSeconds = static_cast<std::int64_t>(whole) + referenceDateUnixSeconds;
    if (std::llabs(unixSeconds) > storableSecondsLimit)
        return std::nullopt;
    return Date{duration_cast<Date::duration>(seconds{unixSeconds} + nanoseconds{fractionNanoseconds})};
}

} // namespace parlora
