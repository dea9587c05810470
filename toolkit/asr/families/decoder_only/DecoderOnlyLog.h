#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/Log.h"

// The decoder-only family writes to the system log itself, under the toolkit's subsystem and one
// category per type, rather than through the toolkit's logger.
namespace sonexa::decoderonly {

inline constexpr std::string_view logSubsystem = "Sonexa";

inline void log(platform::LogLevel level, std::string_view category, std::string_view message) {
    platform::Log::toSystemLog(level, logSubsystem, category, message);
}

// printf-style formatting for the family's fixed message formats ("%.3f", "%ld", ...).
template <typename... Arguments>
std::string format(const char* pattern, Arguments... arguments) {
    const int size = std::snprintf(nullptr, 0, pattern, arguments...);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern, arguments...);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

} // namespace sonexa::decoderonly
