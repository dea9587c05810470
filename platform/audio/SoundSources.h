#pragma once

#include "platform/audio/AudioError.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// A source of the sound server as a recorder needs to open it: which one, and its own rate and
// channel count (what the hardware or the sink delivers before any conversion).
struct AudioSourceInfo {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool isMonitor = false; // the source hears what a sink plays

    bool operator==(const AudioSourceInfo&) const = default;
};

// The server's default source (the microphone). Absent when the server names none or the named
// source does not exist. Throws AudioError(deviceUnavailable) when the server cannot be reached.
std::optional<AudioSourceInfo> defaultInputSource();

// The monitor source of the server's default sink: what the computer plays. Absent when there is
// no default sink. Throws AudioError(deviceUnavailable) when the server cannot be reached.
std::optional<AudioSourceInfo> defaultOutputMonitor();

// Whether the error says the server refused this client (authentication, access control), as
// opposed to a server that is missing or went away.
bool isAccessDenied(const AudioError& error);

} // namespace platform
