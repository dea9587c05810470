/*
 * Owns the sample storage of a PCM buffer and hands out raw pointers into it. Only the vector
 * matching the format's sample type is filled, and a table of channel pointers is derived from it.
 * Whatever copies the storage must rebuild that table, while a move carries the vectors' memory
 * along and keeps the pointers valid.
 */
#include "platform/audio/AVAudioPCMBuffer.h"

#include "platform/audio/AudioError.h"

#include <new>

namespace platform {

AVAudioPCMBuffer::AVAudioPCMBuffer(const AVAudioFormat& format, std::uint32_t frameCapacity)
    : format_(format)
    , frameCapacity_(frameCapacity)
{
    // Widened before multiplying, as a large capacity times the channel count can exceed 32 bits.
    const std::size_t samples = std::size_t(frameCapacity) * format.channelCount();
    try {
        if (format.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32)
            floats_.assign(samples, 0.0f);
        else
            ints_.assign(samples, 0);
    } catch (const std::bad_alloc&) {
        throw AudioError(AudioError::Kind::invalidFormat,
                         "Cannot allocate an audio buffer of " + std::to_string(frameCapacity) + " frames");
    }
    bindChannels();
}

AVAudioPCMBuffer::AVAudioPCMBuffer(const AVAudioPCMBuffer& other)
    : format_(other.format_)
    , frameCapacity_(other.frameCapacity_)
    , frameLength_(other.frameLength_)
    , floats_(other.floats_)
    , ints_(other.ints_)
{
    // The pointer tables are left out of the copy above, since the other buffer's entries point
    // into its own storage.
    bindChannels();
}

AVAudioPCMBuffer& AVAudioPCMBuffer::operator=(const AVAudioPCMBuffer& other)
{
    if (this != &other) {
        format_ = other.format_;
        frameCapacity_ = other.frameCapacity_;
        frameLength_ = other.frameLength_;
        floats_ = other.floats_;
        ints_ = other.ints_;
        // Assigning the vectors may have reallocated them, and the layout may differ too.
        bindChannels();
    }
    return *this;
}

void AVAudioPCMBuffer::bindChannels()
{
    const std::uint32_t pointers = format_.isInterleaved() ? 1 : format_.channelCount();
    // Both tables are emptied because an assignment can change the sample type; the one left empty
    // makes its accessor return nullptr.
    floatChannels_.clear();
    intChannels_.clear();
    for (std::uint32_t c = 0; c < pointers; ++c) {
        // Blocks are spaced by capacity, not by frame length: with 1024 frames, channel 2 starts
        // at sample 2048 however many frames are in use.
        const std::size_t offset = std::size_t(c) * frameCapacity_;
        if (format_.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32)
            floatChannels_.push_back(floats_.data() + offset);
        else
            intChannels_.push_back(ints_.data() + offset);
    }
}

void AVAudioPCMBuffer::setFrameLength(std::uint32_t frameLength)
{
    if (frameLength > frameCapacity_)
        throw AudioError(AudioError::Kind::invalidArgument,
                         "Frame length " + std::to_string(frameLength) + " exceeds the buffer's capacity of "
                             + std::to_string(frameCapacity_) + " frames");
    // Samples are neither moved nor cleared, so a longer length exposes what the storage already
    // holds.
    frameLength_ = frameLength;
}

float* const* AVAudioPCMBuffer::floatChannelData()
{
    return floatChannels_.empty() ? nullptr : floatChannels_.data();
}

const float* const* AVAudioPCMBuffer::floatChannelData() const
{
    return floatChannels_.empty() ? nullptr : floatChannels_.data();
}

std::int16_t* const* AVAudioPCMBuffer::int16ChannelData()
{
    return intChannels_.empty() ? nullptr : intChannels_.data();
}

const std::int16_t* const* AVAudioPCMBuffer::int16ChannelData() const
{
    return intChannels_.empty() ? nullptr : intChannels_.data();
}

} // namespace platform
