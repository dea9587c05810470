#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A sound source that can be recorded: a microphone, a line input or a virtual source. Monitor
// sources (what a sink plays) are not input devices and never listed.
struct AudioInputDevice {
    std::uint32_t index = 0; // the server's source index; stable while the source exists
    std::string name;        // the server's source name, e.g. "alsa_input.usb-...", used to open it
    std::string description; // the human-readable name

    bool operator==(const AudioInputDevice&) const = default;
};

// The input devices of the sound server, in its order. Throws AudioError(deviceUnavailable) when
// no server can be reached.
std::vector<AudioInputDevice> listAudioInputDevices();

// A source looked up by its index: its name when the server has it, otherwise the server's error
// number (PA_ERR_NOENTITY for an index no source has).
struct AudioSourceLookup {
    std::optional<std::string> name;
    int error = 0;
};

// Any source, monitors included. Throws AudioError(deviceUnavailable) when no server can be reached.
AudioSourceLookup findAudioSource(std::uint32_t index);

} // namespace platform
