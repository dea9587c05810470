#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/AVAudioFormat.h"

namespace sonexa {

// A block of captured audio as the capture hands it over: raw PCM bytes (32-bit float or 16-bit
// integer; interleaved frames, or one block per channel when not interleaved) with the format that
// describes them and the number of frames. A capture that lost its format leaves `format` empty.
struct CaptureSampleBuffer {
    std::optional<platform::AVAudioFormat> format;
    std::uint32_t sampleCount = 0;
    std::vector<std::uint8_t> data;
};

} // namespace sonexa
