#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

// The ways a recorded WAV file is found damaged after the recording: no reader takes it any more.
enum class WavDamage {
    cutInsideHeader, // the file ends before its header does
    emptied,         // not a byte left
    impossibleRate,  // the header states 1 Hz, a rate no recording has
};

inline const char* toString(WavDamage damage) {
    switch (damage) {
    case WavDamage::cutInsideHeader: return "cut inside its header";
    case WavDamage::emptied: return "emptied";
    case WavDamage::impossibleRate: return "an impossible rate";
    }
    return "";
}

// Damages the canonical 44-byte-header WAV file in place.
inline void damageWav(const std::filesystem::path& file, WavDamage damage) {
    switch (damage) {
    case WavDamage::cutInsideHeader: std::filesystem::resize_file(file, 30); return;
    case WavDamage::emptied: std::filesystem::resize_file(file, 0); return;
    case WavDamage::impossibleRate: {
        std::fstream wav(file, std::ios::binary | std::ios::in | std::ios::out);
        wav.seekp(24); // the format chunk's sample rate
        const std::uint32_t rate = 1;
        const char bytes[4] = {char(rate & 0xff), char(rate >> 8 & 0xff), char(rate >> 16 & 0xff), char(rate >> 24)};
        wav.write(bytes, 4);
        return;
    }
    }
}

// The size fields of a canonical 44-byte-header WAV file as a writer cut off leaves them: they state
// `dataBytes` of audio, whatever the file holds after its header.
inline void stateDataBytes(const std::filesystem::path& file, std::uint32_t dataBytes) {
    std::fstream wav(file, std::ios::binary | std::ios::in | std::ios::out);
    const auto put = [&](std::streamoff at, std::uint32_t value) {
        const char bytes[4] = {char(value & 0xff), char(value >> 8 & 0xff), char(value >> 16 & 0xff), char(value >> 24)};
        wav.seekp(at);
        wav.write(bytes, 4);
    };
    put(4, 36 + dataBytes); // the RIFF chunk's size
    put(40, dataBytes);     // the data chunk's size
}

} // namespace testsupport
