/*
 * Builds and describes the value that tells how PCM samples are typed, timed and laid out. A
 * single check decides which rates and channel counts are allowed, and both the throwing
 * constructor and the optional-returning factory go through it, so they accept the same inputs.
 * The fields are set only at construction or by whole-object assignment, so later queries need no
 * checks of their own.
 */
#include "platform/audio/AVAudioFormat.h"

#include "platform/audio/AudioError.h"

#include <cmath>
#include <sstream>

namespace platform {

namespace {

// The finite test is needed for infinity, which would pass the comparison with 0. Channel counts 1
// and 64 pass; 0 and 65 do not.
bool valid(double sampleRate, std::uint32_t channelCount)
{
    return std::isfinite(sampleRate) && sampleRate > 0 && channelCount >= 1
        && channelCount <= AVAudioFormat::maxChannelCount;
}

} // namespace

AVAudioFormat::AVAudioFormat(AVAudioCommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                             bool interleaved)
    : commonFormat_(commonFormat)
    , sampleRate_(sampleRate)
    , channelCount_(channelCount)
    , interleaved_(interleaved)
{
    if (!valid(sampleRate, channelCount)) {
        std::ostringstream message;
        message << "Invalid audio format: sample rate " << sampleRate << ", " << channelCount << " channels";
        throw AudioError(AudioError::Kind::invalidFormat, message.str());
    }
}

std::optional<AVAudioFormat> AVAudioFormat::make(AVAudioCommonFormat commonFormat, double sampleRate,
                                                 std::uint32_t channelCount, bool interleaved)
{
    if (!valid(sampleRate, channelCount))
        return std::nullopt;
    return AVAudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

AVAudioFormat AVAudioFormat::standardFormat(double sampleRate, std::uint32_t channelCount)
{
    return AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, sampleRate, channelCount, false);
}

bool AVAudioFormat::isStandard() const
{
    return commonFormat_ == AVAudioCommonFormat::pcmFormatFloat32 && !interleaved_;
}

std::uint32_t AVAudioFormat::bytesPerSample() const
{
    // Counts one sample of one channel, not a frame: a stereo Int16 frame takes 2 x 2 = 4 bytes.
    return commonFormat_ == AVAudioCommonFormat::pcmFormatFloat32 ? 4 : 2;
}

std::string AVAudioFormat::description() const
{
    std::ostringstream text;
    text << channelCount_ << " ch, " << sampleRate_ << " Hz, "
         << (commonFormat_ == AVAudioCommonFormat::pcmFormatFloat32 ? "Float32" : "Int16") << ", "
         << (interleaved_ ? "interleaved" : "non-interleaved");
    return text.str();
}

} // namespace platform
