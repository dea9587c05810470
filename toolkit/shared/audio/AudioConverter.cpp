/*
 * Converts audio to flat float samples at a wanted rate. Buffers of one or two channels go through
 * a platform converter that is fed once and drained to its end; wider ones are averaged and
 * interpolated by hand. Sample arrays and capture buffers are first wrapped in a PCM buffer and
 * then take the same route through convertBuffer. Files are read block by block, reduced to mono
 * at their own rate and, where the rates differ, resampled in one go at the end. Platform failures
 * while making buffers or converters surface as AudioConverterError.
 */
#include "toolkit/shared/audio/AudioConverter.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/audio/AVAudioConverter.h"
#include "platform/audio/AVAudioFile.h"
#include "platform/audio/AudioError.h"
#include "toolkit/shared/text/CheckedConversion.h"

namespace sonexa {

namespace {

using platform::AVAudioCommonFormat;
using platform::AVAudioFormat;
using platform::AVAudioPCMBuffer;

std::unique_ptr<AVAudioPCMBuffer> makeBuffer(const AVAudioFormat& format, std::uint32_t capacity) {
    try {
        return std::make_unique<AVAudioPCMBuffer>(format, capacity);
    } catch (const std::exception&) {
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    }
}

AVAudioFormat monoFloatFormat(double rate) {
    auto format = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, 1, false);
    if (!format) throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    return *format;
}

std::unique_ptr<platform::AVAudioConverter> makeConverter(const AVAudioFormat& from, const AVAudioFormat& to) {
    try {
        return std::make_unique<platform::AVAudioConverter>(from, to);
    } catch (const std::exception&) {
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateConverter);
    }
}

// Reads channel 0 only and appends nothing when the buffer has no float data. Neighbouring samples
// of the channel lie stride apart, so with a stride of 2 the elements 0, 2, 4 are taken.
void appendFirstChannel(const AVAudioPCMBuffer& buffer, std::vector<float>& out) {
    const float* const* channels = buffer.floatChannelData();
    if (!channels || buffer.frameLength() == 0) return;
    const std::uint32_t stride = buffer.stride();
    const float* first = channels[0];
    if (stride == 1) {
        out.insert(out.end(), first, first + buffer.frameLength());
    } else {
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) out.push_back(first[static_cast<size_t>(i) * stride]);
    }
}

// Delivers the input buffer once, then reports the end of the stream.
platform::AVAudioConverterInputBlock deliverOnce(const AVAudioPCMBuffer& buffer) {
    // The flag and its mutex sit behind a shared pointer because a mutex cannot be copied, while
    // copies of the block must agree on whether the buffer was handed out. The buffer itself is
    // held by reference and must outlive every call of the block.
    auto state = std::make_shared<std::pair<std::mutex, bool>>();
    return [state, &buffer](std::uint32_t, platform::AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
        std::lock_guard lock(state->first);
        if (!state->second) {
            state->second = true;
            status = platform::AVAudioConverterInputStatus::haveData;
            return &buffer;
        }
        status = platform::AVAudioConverterInputStatus::endOfStream;
        return nullptr;
    };
}

} // namespace

std::string shortestDecimal(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // A whole number such as 48000 comes out of to_chars as "48000" and gets ".0"; 100000 comes
    // out as "1e+05" and stays as it is, as do infinities and NaN.
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

AudioConverterError::AudioConverterError(Kind kind, const std::string& description)
    : std::runtime_error(description), kind_(kind) {}

// Used when no detail is known: two of the kinds get a stock detail in their text, which the
// static factories below replace with the one passed in.
AudioConverterError::AudioConverterError(Kind kind)
    : AudioConverterError(kind, [kind]() -> std::string {
          switch (kind) {
          case Kind::conversionFailed: return "Audio conversion failed: Unknown error";
          case Kind::sampleBufferCopyFailed: return "Failed to copy samples from CMSampleBuffer (status: 0)";
          case Kind::failedToCreateConverter: return "Failed to create audio converter";
          case Kind::failedToCreateBuffer: return "Failed to create conversion buffer";
          case Kind::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
          case Kind::failedToCreateSourceFormat:
              return "Failed to create a source audio format description for CMSampleBuffer.";
          }
          return "";
      }()) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
    return AudioConverterError(Kind::conversionFailed, "Audio conversion failed: " + underlying.value_or("Unknown error"));
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return AudioConverterError(Kind::sampleBufferCopyFailed,
                               "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")");
}

AudioConverter::AudioConverter(std::optional<AVAudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat ? *targetFormat : AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false)),
      debug_(debug) {}

AudioConverter AudioConverter::withSampleRate(double sampleRate, bool debug) {
    return AudioConverter(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false), debug);
}

bool AudioConverter::matchesTargetFormat(const AVAudioFormat& format) const {
    return format.sampleRate() == targetFormat_.sampleRate() && format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() && format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::extractSamples(const AVAudioPCMBuffer& buffer) {
    std::vector<float> out;
    out.reserve(buffer.frameLength());
    appendFirstChannel(buffer, out);
    return out;
}

std::vector<float> AudioConverter::resampleBuffer(const AVAudioPCMBuffer& buffer) const {
    if (matchesTargetFormat(buffer.format())) return extractSamples(buffer);
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::convertBuffer(const AVAudioPCMBuffer& buffer, const AVAudioFormat& outputFormat) const {
    if (buffer.format().channelCount() >= 3) return manualResample(buffer, outputFormat);
    auto converter = makeConverter(buffer.format(), outputFormat);
    converter->setSampleRateConverterAlgorithm(platform::AVSampleRateConverterAlgorithm::mastering);
    converter->setSampleRateConverterQuality(127);

    // Rounded up so the first buffer can take the bulk of the output: 1000 frames from 44100 Hz to
    // 16000 Hz give 362.8, so 363.
    const double estimate =
        std::ceil(outputFormat.sampleRate() / buffer.format().sampleRate() * static_cast<double>(buffer.frameLength()));
    const auto capacity = checkedTruncate<std::uint32_t>(estimate, "estimated output frame count");
    // One block serves all convert calls below. Building a new one per call would feed the same
    // samples again with each drain.
    const auto input = deliverOnce(buffer);
    std::vector<float> result;
    result.reserve(capacity);

    auto convertInto = [&](AVAudioPCMBuffer& output) {
        std::optional<platform::AudioError> error;
        const auto status = converter->convert(output, error, input);
        if (status == platform::AVAudioConverterOutputStatus::error)
            throw AudioConverterError::conversionFailed(error ? std::optional<std::string>(error->what()) : std::nullopt);
        appendFirstChannel(output, result);
        return status;
    };
    auto first = makeBuffer(outputFormat, std::max<std::uint32_t>(capacity, 1));
    auto status = convertInto(*first);
    // The estimate does not bound the output, because a resampler can hold samples back until it
    // learns that the input has ended. Draining goes on in blocks of 4096 frames until the
    // converter reports the end; stopping after the first buffer could lose the tail.
    while (status != platform::AVAudioConverterOutputStatus::endOfStream) {
        auto drain = makeBuffer(outputFormat, 4096);
        status = convertInto(*drain);
    }
    if (debug_) {
        const double ratio = buffer.frameLength() == 0 ? 0.0
                                                       : static_cast<double>(result.size()) / static_cast<double>(buffer.frameLength());
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " + shortestDecimal(ratio));
    }
    return result;
}

// The result is mono in every case: only the rate of the output format is used.
std::vector<float> AudioConverter::manualResample(const AVAudioPCMBuffer& buffer, const AVAudioFormat& outputFormat) const {
    const float* const* channels = buffer.floatChannelData();
    // Only float samples can be averaged here; a buffer without them is reported as
    // failedToCreateBuffer.
    if (!channels) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    const std::uint32_t n = buffer.frameLength();
    const std::uint32_t count = buffer.format().channelCount();
    const bool interleaved = buffer.format().isInterleaved();
    std::vector<float> mono(n, 0.0f);
    const float scale = 1.0f / static_cast<float>(count);
    // Averages the channels frame by frame. Interleaved data lies in one array, where channel c of
    // frame i sits at i * count + c: channel 1 of frame 2 in a four-channel buffer is element 9.
    for (std::uint32_t i = 0; i < n; ++i) {
        float sum = 0;
        for (std::uint32_t c = 0; c < count; ++c)
            sum += interleaved ? channels[0][static_cast<size_t>(i) * count + c] : channels[c][i];
        mono[i] = scale * sum;
    }
    const double source = buffer.format().sampleRate(), destination = outputFormat.sampleRate();
    if (source == destination) return mono;
    const double ratio = source / destination;
    // The ratio is source frames per output frame, and a fractional last frame is dropped: 1000
    // frames at 48000 Hz brought to 16000 Hz have ratio 3 and give 333.
    const auto length = checkedTruncate<std::uint32_t>(static_cast<double>(n) / ratio, "resampled frame count");
    std::vector<float> out(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        // Each output frame blends two neighbours weighted by distance. From 44100 Hz to 16000 Hz,
        // frame 1 lies at 2.75625, so it takes 0.24375 of mono[2] and 0.75625 of mono[3].
        const double position = ratio * i;
        const auto index = static_cast<std::uint64_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(index));
        // The last source sample has no right neighbour and is held instead. Doubling the rate of
        // 4 frames puts output 7 at position 3.5, which repeats mono[3].
        if (index + 1 < n)
            out[i] = (1 - fraction) * mono[index] + fraction * mono[index + 1];
        else if (index < n)
            out[i] = mono[index];
        else
            out[i] = 0;
    }
    if (debug_)
        logger_.debug("Manual resampling: " + std::to_string(count) + " channels → mono, " + shortestDecimal(source) +
                      "Hz → " + shortestDecimal(destination) + "Hz");
    return out;
}

std::vector<float> AudioConverter::resampleArray(std::span<const float> samples, double sourceRate,
                                                 double destinationRate) const {
    // The wrapping buffer has one channel, so convertBuffer takes the platform converter here and
    // never manualResample.
    const AVAudioFormat from = monoFloatFormat(sourceRate);
    const auto frames = checkedTruncate<std::uint32_t>(static_cast<double>(samples.size()), "sample count");
    auto buffer = makeBuffer(from, frames);
    // convertBuffer sizes its output from the frame length, not the capacity, so the length must
    // be set before the call.
    buffer->setFrameLength(frames);
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    return convertBuffer(*buffer, monoFloatFormat(destinationRate));
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceSampleRate) const {
    if (samples.empty()) return {};
    if (sourceSampleRate == targetFormat_.sampleRate()) return std::vector<float>(samples.begin(), samples.end());
    return resampleArray(samples, sourceSampleRate, targetFormat_.sampleRate());
}

// Keeps the buffer's own rate, so the result still needs resampling when the target rate differs.
std::vector<float> AudioConverter::monoFloatSamples(const AVAudioPCMBuffer& buffer) const {
    if (buffer.frameLength() == 0) return {};
    const AVAudioFormat& format = buffer.format();
    if (format.channelCount() == 1 && format.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32 && !format.isInterleaved())
        return extractSamples(buffer);
    const AVAudioFormat mono = monoFloatFormat(format.sampleRate());
    auto converter = makeConverter(format, mono);
    // The rate does not change, so the input's capacity is room enough for the output and a single
    // convert call is made.
    auto output = makeBuffer(mono, buffer.frameCapacity());
    std::optional<platform::AudioError> error;
    if (converter->convert(*output, error, deliverOnce(buffer)) == platform::AVAudioConverterOutputStatus::error)
        throw AudioConverterError::conversionFailed(error ? std::optional<std::string>(error->what()) : std::nullopt);
    return extractSamples(*output);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    platform::AVAudioFile file(path);
    const AVAudioFormat format = file.processingFormat();
    const auto rate = checkedTruncate<std::int64_t>(format.sampleRate(), "file sample rate");
    // About one second per read, but never under 4096 frames: 48000 at 48 kHz, 4096 at 2 kHz.
    const std::int64_t block = std::max<std::int64_t>(4096, rate);
    std::vector<float> collected;
    // The header's length is only a hint (a few kilobytes of FLAC can claim 2^36 frames): reserve at most a minute.
    collected.reserve(static_cast<size_t>(std::clamp<std::int64_t>(file.length(), 0, rate * 60)));
    while (file.framePosition() < file.length()) {
        const std::int64_t frames = std::min(file.length() - file.framePosition(), block);
        auto buffer = makeBuffer(format, static_cast<std::uint32_t>(frames));
        file.read(*buffer);
        // A read that yields nothing ends the loop, so a header length greater than the real
        // content cannot keep it running.
        if (buffer->frameLength() == 0) break;
        const auto mono = monoFloatSamples(*buffer);
        collected.insert(collected.end(), mono.begin(), mono.end());
    }
    if (collected.empty()) return {};
    // Resampling the joined signal once, rather than each block, keeps block edges from showing up
    // as breaks in the resampled audio.
    if (format.sampleRate() != targetFormat_.sampleRate())
        return resampleArray(collected, format.sampleRate(), targetFormat_.sampleRate());
    return collected;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const CaptureSampleBuffer& sampleBuffer) const {
    // The temporary PCM buffer lives until convertBuffer returns, which the reference kept by
    // deliverOnce relies on.
    return convertBuffer(makePCMBuffer(sampleBuffer), targetFormat_);
}

platform::AVAudioPCMBuffer AudioConverter::makePCMBuffer(const CaptureSampleBuffer& sampleBuffer) {
    if (!sampleBuffer.format) throw AudioConverterError(AudioConverterError::Kind::sampleBufferFormatMissing);
    const platform::AVAudioFormat& format = *sampleBuffer.format;
    const std::uint32_t frames = sampleBuffer.sampleCount;
    std::optional<platform::AVAudioPCMBuffer> made;
    try {
        made.emplace(format, frames);
    } catch (const std::exception&) {
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    }
    platform::AVAudioPCMBuffer& buffer = *made;
    buffer.setFrameLength(frames);
    if (frames == 0) return buffer;
    const std::size_t channelBytes = std::size_t(frames) * format.bytesPerSample();
    const std::size_t needed = channelBytes * format.channelCount();
    // 480 stereo frames of 2-byte samples need 480 * 2 * 2 = 1920 bytes; with 1900 present the
    // status is -20. Extra bytes are ignored.
    if (sampleBuffer.data.size() < needed) {
        const std::size_t missing = needed - sampleBuffer.data.size();
        throw AudioConverterError::sampleBufferCopyFailed(
            -static_cast<std::int32_t>(std::min<std::size_t>(missing, INT32_MAX)));
    }
    const bool isFloat = format.commonFormat() == platform::AVAudioCommonFormat::pcmFormatFloat32;
    auto channelStart = [&](std::size_t channel) -> std::uint8_t* {
        return isFloat ? reinterpret_cast<std::uint8_t*>(buffer.floatChannelData()[channel])
                       : reinterpret_cast<std::uint8_t*>(buffer.int16ChannelData()[channel]);
    };
    // Interleaved bytes are copied as one run into channel 0. Otherwise the source holds whole
    // channels one after another, so channel c starts at c * channelBytes.
    if (format.isInterleaved()) {
        std::memcpy(channelStart(0), sampleBuffer.data.data(), needed);
    } else {
        for (std::size_t c = 0; c < format.channelCount(); ++c)
            std::memcpy(channelStart(c), sampleBuffer.data.data() + c * channelBytes, channelBytes);
    }
    return buffer;
}

} // namespace sonexa
