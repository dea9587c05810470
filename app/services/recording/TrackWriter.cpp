#include "app/services/recording/TrackWriter.h"

#include "platform/audio/AudioError.h"
#include "platform/dsp/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace parlora {

using platform::AVAudioCommonFormat;
using platform::AVAudioFormat;

float peakLevel(std::span<const std::int16_t> samples)
{
    int peak = 0;
    for (const std::int16_t s : samples) peak = std::max(peak, std::abs(int(s)));
    return float(peak) / 32767.0f;
}

namespace {

AVAudioFormat monoFloat(double rate)
{
    return AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, rate, 1, false);
}

// Refuses a bad source rate before the file is created.
const std::filesystem::path& checkedBeforeCreating(const std::filesystem::path& url, double sourceRate)
{
    monoFloat(sourceRate);
    return url;
}

} // namespace

TrackWriter::TrackWriter(const std::filesystem::path& url, double sourceRate)
    // Recordings are private conversations: readable by their owner alone.
    : writer_(checkedBeforeCreating(url, sourceRate), kSampleRate, 1, 0600)
    , converter_(monoFloat(sourceRate), monoFloat(kSampleRate))
    , input_(monoFloat(sourceRate), 0)
    , output_(monoFloat(kSampleRate), 0)
{
}

TrackWriter::Result TrackWriter::process(std::span<const float> input)
{
    if (finished_ || input.empty()) return {};
    return convert(input, false);
}

TrackWriter::Result TrackWriter::finish()
{
    if (finished_) return {};
    Result result = convert({}, true);
    finished_ = true;
    try {
        writer_.close();
    } catch (const platform::AudioError& error) {
        if (!result.writeError) {
            result.writeError = error.what();
            result.writeCause = error.cause();
        }
    }
    return result;
}

TrackWriter::Result TrackWriter::convert(std::span<const float> input, bool endOfStream)
{
    const double ratio = double(kSampleRate) / converter_.inputFormat().sampleRate();
    const auto frames = std::uint32_t(input.size());
    if (input_.frameCapacity() < frames) input_ = platform::AVAudioPCMBuffer(converter_.inputFormat(), frames);
    if (frames > 0) std::copy(input.begin(), input.end(), input_.floatChannelData()[0]);
    input_.setFrameLength(frames);
    // Room for this buffer's share plus what the resampler may still hold back.
    const auto capacity = std::uint32_t(ratio * frames) + 1024;
    if (output_.frameCapacity() < capacity) output_ = platform::AVAudioPCMBuffer(converter_.outputFormat(), capacity);

    bool handedOver = false;
    std::optional<platform::AudioError> error;
    output_.setFrameLength(0);
    const auto status = converter_.convert(output_, error, [&](std::uint32_t, platform::AVAudioConverterInputStatus& inputStatus)
                                                               -> const platform::AVAudioPCMBuffer* {
        if (!handedOver && frames > 0) {
            handedOver = true;
            inputStatus = platform::AVAudioConverterInputStatus::haveData;
            return &input_;
        }
        inputStatus = endOfStream ? platform::AVAudioConverterInputStatus::endOfStream
                                  : platform::AVAudioConverterInputStatus::noDataNow;
        return nullptr;
    });
    Result result;
    if (status == platform::AVAudioConverterOutputStatus::error) {
        result.writeError = error ? error->what() : "conversion failed";
        return result;
    }
    const std::uint32_t produced = output_.frameLength();
    if (produced == 0) return result;

    const float* samples = output_.floatChannelData()[0];
    scaled_.resize(produced);
    pcm_.resize(produced);
    platform::dsp::vsmul(samples, 32768.0f, scaled_.data(), produced);
    platform::dsp::vfixr16(scaled_.data(), pcm_.data(), produced);
    result.frames = produced;
    result.level = peakLevel(pcm_);
    result.samples = std::span<const float>(samples, produced);
    try {
        writer_.write(pcm_.data(), produced);
    } catch (const platform::AudioError& failure) {
        result.writeError = failure.what();
        result.writeCause = failure.cause();
    }
    return result;
}

} // namespace parlora
