#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/AVAudioFormat.h"
#include "platform/audio/AVAudioPCMBuffer.h"
#include "toolkit/shared/audio/CaptureSampleBuffer.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

class AudioConverterError : public std::runtime_error {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };
    static AudioConverterError conversionFailed(std::optional<std::string> underlying);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    explicit AudioConverterError(Kind kind);

    Kind kind() const { return kind_; }

private:
    AudioConverterError(Kind kind, const std::string& description);
    Kind kind_;
};

// Turns audio buffers, files and sample arrays into flat 32-bit float samples in one target format
// (16 kHz mono by default). Thread rule: immutable; every conversion makes its own platform converter,
// so one instance serves several threads at once.
class AudioConverter {
public:
    explicit AudioConverter(std::optional<platform::AVAudioFormat> targetFormat = std::nullopt, bool debug = false);
    // 32-bit float, one channel, not interleaved, at the rate; a rate that is not positive and
    // finite throws platform::AudioError.
    static AudioConverter withSampleRate(double sampleRate, bool debug = false);

    const platform::AVAudioFormat& targetFormat() const { return targetFormat_; }
    const AppLogger& logger() const { return logger_; }
    bool debug() const { return debug_; }

    std::vector<float> resampleBuffer(const platform::AVAudioPCMBuffer& buffer) const;
    // makePCMBuffer, then always convertBuffer to the target format; errors of both pass on.
    std::vector<float> resampleSampleBuffer(const CaptureSampleBuffer& sampleBuffer) const;
    std::vector<float> resampleAudioFile(const std::filesystem::path& file) const;
    std::vector<float> resampleAudioFilePath(const std::string& path) const { return resampleAudioFile(path); }
    std::vector<float> resample(std::span<const float> samples, double sourceSampleRate) const;
    std::vector<float> resampleArray(std::span<const float> samples, double sourceRate, double destinationRate) const;

    bool matchesTargetFormat(const platform::AVAudioFormat& format) const;
    static std::vector<float> extractSamples(const platform::AVAudioPCMBuffer& buffer);
    std::vector<float> convertBuffer(const platform::AVAudioPCMBuffer& buffer, const platform::AVAudioFormat& outputFormat) const;
    // Buffers of three or more channels: channel mean, then linear interpolation.
    std::vector<float> manualResample(const platform::AVAudioPCMBuffer& buffer, const platform::AVAudioFormat& outputFormat) const;
    std::vector<float> monoFloatSamples(const platform::AVAudioPCMBuffer& buffer) const;
    // A PCM buffer in the sample buffer's own format holding its frames. Throws
    // sampleBufferFormatMissing without a format, failedToCreateBuffer when no buffer can be made,
    // and sampleBufferCopyFailed when the bytes do not cover the frames (the status is the number
    // of missing bytes, negated).
    static platform::AVAudioPCMBuffer makePCMBuffer(const CaptureSampleBuffer& sampleBuffer);

private:
    AppLogger logger_{"AudioConverter"};
    platform::AVAudioFormat targetFormat_;
    bool debug_;
};

// The shortest decimal text that reads back to the same double ("48000.0", "0.333...").
std::string shortestDecimal(double value);

} // namespace sonexa
