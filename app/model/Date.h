#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlora {

// An absolute instant. Meeting files keep whole seconds; voice prints keep fractions.
using Date = std::chrono::system_clock::time_point;

// The instants a meeting file or a voice print can hold: at most this many seconds before or
// after 1970 (1677-09-21T00:12:45Z to 2262-04-11T23:47:15Z), the whole seconds the clock holds
// (nanoseconds in 64 bits) with room for a fraction of a second. Writers refuse what lies outside
// and readers take everything inside, so what is written reads back.
inline constexpr std::int64_t storableSecondsLimit = 9'223'372'035;
static_assert(std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count() > storableSecondsLimit);
bool isStorableDate(Date date);

// The instant as an internet date-time in UTC with whole seconds: 2025-03-14T09:26:53Z.
// The fraction is dropped (rounded toward the past).
std::string formatInternetDateTime(Date date);

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a numeric offset ("+02:00", "-0530").
// A fraction of a second or any other deviation gives nothing.
std::optional<Date> parseInternetDateTime(std::string_view text);

// Seconds since 2001-01-01 00:00:00 UTC, with fraction: the voice-print file's date form.
double secondsSinceReferenceDate(Date date);
// The inverse; gives nothing for a value that is not finite or lies outside the clock's range.
std::optional<Date> dateFromReferenceSeconds(double seconds);

} // namespace parlora
