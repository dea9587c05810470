#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {

// Standard base64 with padding.
std::string encodeBase64(const std::vector<std::uint8_t>& bytes);
// Absent when the text is not valid base64 (white space is not allowed).
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

// "2024-05-01T12:30:00.250Z": UTC, with as many fractional digits (0, 3, 6 or 9) as it takes to be exact.
std::string formatISO8601(std::chrono::system_clock::time_point time);
// Accepts "YYYY-MM-DDTHH:MM:SS", optional fraction of 1 to 9 digits, then "Z" or "+HH:MM"/"-HH:MM".
// Absent for anything else, for impossible dates and for times the clock cannot hold.
std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text);

} // namespace platform::detail
