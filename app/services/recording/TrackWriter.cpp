/*
 * Resamples float buffers from a source's rate to 16 kHz, turns them into 16-bit samples and
 * appends those to a WAV file. Both process() and finish() go through convert(), which has
 * Conversion::run() do the resampling, then takes the peak and writes. The converter outlives each
 * call, so frames it holds back from one buffer come out with a later one, and only finish() gets
 * the last of them into the file. A failed conversion, write or close comes back in the Result.
 */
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
    // Built only for its throw: writer_ is initialised before conversion_, whose own check of the
    // rate would come when the file already exists.
    monoFloat(sourceRate);
    return url;
}

} // namespace

TrackWriter::TrackWriter(const std::filesystem::path& url, double sourceRate)
    // Recordings are private conversations: readable by their owner alone.
    : writer_(checkedBeforeCreating(url, sourceRate), kSampleRate, 1, 0600)
    , conversion_(sourceRate)
{
}

TrackWriter::Conversion::Conversion(double sourceRate)
    : converter(monoFloat(sourceRate), monoFloat(kSampleRate))
    , input(monoFloat(sourceRate), 0)
    , output(monoFloat(kSampleRate), 0)
{
}

std::vector<std::int16_t> TrackWriter::recordingSamples(std::span<const float> input, double sourceRate)
{
    Conversion conversion(sourceRate);
    std::optional<std::string> error;
    const std::uint32_t produced = conversion.run(input, true, error);
    // A failed conversion counts as 0 frames, so the caller gets an empty vector and the error's
    // text is dropped.
    return {conversion.pcm.begin(), conversion.pcm.begin() + produced};
}

TrackWriter::Result TrackWriter::process(std::span<const float> input)
{
    if (finished_ || input.empty()) return {};
    return convert(input, false);
}

TrackWriter::Result TrackWriter::finish()
{
    if (finished_) return {};
    // Has to come before close(), as the resampler's last frames still go into the file.
    Result result = convert({}, true);
    finished_ = true;
    try {
        writer_.close();
    } catch (const platform::AudioError& error) {
        // An error from the flush above came first and is kept; the close error fills the place
        // only when it is free.
        if (!result.writeError) {
            result.writeError = error.what();
            result.writeCause = error.cause();
        }
    }
    return result;
}

std::uint32_t TrackWriter::Conversion::run(std::span<const float> samples, bool endOfStream,
                                           std::optional<std::string>& failure)
{
    const double ratio = double(kSampleRate) / converter.inputFormat().sampleRate();
    const auto frames = std::uint32_t(samples.size());
    // Replaced only when too small, so buffers of one size allocate once; the frame length set
    // below tells how much of it is valid.
    if (input.frameCapacity() < frames) input = platform::AVAudioPCMBuffer(converter.inputFormat(), frames);
    if (frames > 0) std::copy(samples.begin(), samples.end(), input.floatChannelData()[0]);
    input.setFrameLength(frames);
    // Room for this buffer's share plus what the resampler may still hold back.
    const auto capacity = std::uint32_t(ratio * frames) + 1024;
    // From 8 kHz the ratio is 2, so 800 frames ask for 1600 + 1024 = 2624.
    if (output.frameCapacity() < capacity) output = platform::AVAudioPCMBuffer(converter.outputFormat(), capacity);

    bool handedOver = false;
    std::optional<platform::AudioError> error;
    output.setFrameLength(0);
    const auto status = converter.convert(output, error, [&](std::uint32_t, platform::AVAudioConverterInputStatus& inputStatus)
                                                              -> const platform::AVAudioPCMBuffer* {
        // The converter may ask more than once in a run; handing the buffer over again would put
        // its audio in the recording twice.
        if (!handedOver && frames > 0) {
            handedOver = true;
            inputStatus = platform::AVAudioConverterInputStatus::haveData;
            return &input;
        }
        // With noDataNow the converter keeps its state for the next buffer; endOfStream makes it
        // give out what it still holds.
        inputStatus = endOfStream ? platform::AVAudioConverterInputStatus::endOfStream
                                  : platform::AVAudioConverterInputStatus::noDataNow;
        return nullptr;
    });
    if (status == platform::AVAudioConverterOutputStatus::error) {
        failure = error ? error->what() : "conversion failed";
        return 0;
    }
    const std::uint32_t produced = output.frameLength();
    scaled.resize(produced);
    pcm.resize(produced);
    if (produced == 0) return 0;
    platform::dsp::vsmul(output.floatChannelData()[0], 32768.0f, scaled.data(), produced);
    platform::dsp::vfixr16(scaled.data(), pcm.data(), produced);
    return produced;
}

TrackWriter::Result TrackWriter::convert(std::span<const float> input, bool endOfStream)
{
    Result result;
    const std::uint32_t produced = conversion_.run(input, endOfStream, result.writeError);
    if (produced == 0) return result;
    result.frames = produced;
    result.level = peakLevel(conversion_.pcm);
    result.samples = std::span<const float>(conversion_.output.floatChannelData()[0], produced);
    try {
        writer_.write(conversion_.pcm.data(), produced);
    } catch (const platform::AudioError& failure) {
        // The frames, level and samples set above stay, so the caller still gets this buffer's
        // audio when the file refuses it.
        result.writeError = failure.what();
        result.writeCause = failure.cause();
    }
    return result;
}

} // namespace parlora
