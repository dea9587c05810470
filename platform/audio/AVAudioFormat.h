#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Sample types a PCM buffer can hold.
enum class AVAudioCommonFormat {
    pcmFormatFloat32, // 32-bit float, nominally -1...1
    pcmFormatInt16,   // 16-bit signed integer
};

// A PCM audio format: sample type, rate, channel count and layout. A value type; immutable.
class AVAudioFormat {
public:
    // Throws AudioError(invalidFormat) for a rate that is not positive and finite, or for a channel
    // count outside 1...maxChannelCount.
    AVAudioFormat(AVAudioCommonFormat commonFormat, double sampleRate, std::uint32_t channelCount, bool interleaved);

    // The same as the constructor, with no value instead of an error.
    static std::optional<AVAudioFormat> make(AVAudioCommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved);

    // 32-bit float, non-interleaved: the format files are processed in and the converter's usual target.
    static AVAudioFormat standardFormat(double sampleRate, std::uint32_t channelCount);

    static constexpr std::uint32_t maxChannelCount = 64;

    AVAudioCommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }
    // True for 32-bit float non-interleaved.
    bool isStandard() const;
    std::uint32_t bytesPerSample() const;

    // "2 ch, 48000 Hz, Float32, non-interleaved"
    std::string description() const;

    friend bool operator==(const AVAudioFormat&, const AVAudioFormat&) = default;

private:
    AVAudioCommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

} // namespace platform
