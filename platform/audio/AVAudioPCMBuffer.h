#pragma once

#include "platform/audio/AVAudioFormat.h"

#include <cstdint>
#include <vector>

namespace platform {

// PCM samples in one format, with a fixed frame capacity and a frame length (the frames that hold
// audio). Non-interleaved buffers keep one contiguous block per channel; interleaved buffers one
// block of frames. A buffer starts zeroed with frame length 0. Copies are deep. Not thread-safe:
// one thread at a time, or read-only sharing.
class AVAudioPCMBuffer {
public:
    // Throws AudioError(invalidFormat) when the samples would not fit in memory addressable here.
    AVAudioPCMBuffer(const AVAudioFormat& format, std::uint32_t frameCapacity);
    AVAudioPCMBuffer(const AVAudioPCMBuffer& other);
    AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer& other);
    AVAudioPCMBuffer(AVAudioPCMBuffer&& other) noexcept = default;
    AVAudioPCMBuffer& operator=(AVAudioPCMBuffer&& other) noexcept = default;

    const AVAudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Throws AudioError(invalidArgument) for a length above the capacity.
    void setFrameLength(std::uint32_t frameLength);

    // One pointer per channel for a non-interleaved float buffer, a single pointer to the
    // interleaved frames for an interleaved one; nullptr when the buffer does not hold floats.
    float* const* floatChannelData();
    const float* const* floatChannelData() const;
    // The same for 16-bit integer buffers.
    std::int16_t* const* int16ChannelData();
    const std::int16_t* const* int16ChannelData() const;
    // Distance in samples between two frames of one channel: the channel count when interleaved, else 1.
    std::uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

private:
    void bindChannels();

    AVAudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<float> floats_;
    std::vector<std::int16_t> ints_;
    std::vector<float*> floatChannels_;
    std::vector<std::int16_t*> intChannels_;
};

} // namespace platform
