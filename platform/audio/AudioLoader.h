#pragma once

#include "platform/audio/AVAudioConverter.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform {

// A whole file's audio as interleaved float frames in the file's own rate and channel count.
struct AudioSamples {
    std::vector<float> samples; // frame after frame, channelCount samples each
    double sampleRate = 0;
    std::uint32_t channelCount = 0;

    std::size_t frameCount() const { return channelCount == 0 ? 0 : samples.size() / channelCount; }
};

// Reads every frame of any file AVAudioFile reads. Throws AudioError as AVAudioFile does.
AudioSamples readAudioSamples(const std::filesystem::path& path);

// Reads any file AVAudioFile reads as 16 kHz mono floats: channels are averaged, the rate is
// converted with the given quality (AVAudioQuality::max is the very-high-quality recipe). The file
// is streamed through one converter in blocks of blockFrames frames, so memory holds the result and
// one block (shorter where its conversion would pass a million frames). A 16 kHz mono file comes
// back sample for sample. Throws AudioError as AVAudioFile does,
// and AudioError(conversionFailed) when conversion fails.
std::vector<float> readMono16k(const std::filesystem::path& path, AVAudioQuality quality = AVAudioQuality::max,
                               std::uint32_t blockFrames = 65536);

} // namespace platform
