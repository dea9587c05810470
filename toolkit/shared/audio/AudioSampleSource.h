#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Which recording a stream of samples belongs to.
enum class AudioSource { microphone, system };
const char* toString(AudioSource source);

// Random access to mono 32-bit float samples. Thread rule: implementations are immutable and
// may be read from several threads at once.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual std::int64_t sampleCount() const = 0;
    // Copies min(count, sampleCount - offset) samples from `offset` (negative counts as 0) to the
    // start of `destination`; nothing for a count of 0 or less or an offset at or past the end.
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const;
    // Says that the samples before `offset` will not be read again, so a source may give their memory
    // back; reading them later still works. Does nothing by default.
    virtual void discardBefore(std::int64_t offset) const { (void)offset; }

protected:
    virtual const float* samplePointer() const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    const std::vector<float>& samples() const { return samples_; }

private:
    const float* samplePointer() const override { return samples_.data(); }
    std::vector<float> samples_;
};

// Samples in a memory-mapped temporary file of raw native-endian floats. Copies share the mapping.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    // Maps the whole file; throws std::runtime_error when it cannot be read.
    explicit DiskBackedAudioSampleSource(std::filesystem::path fileURL);
    std::int64_t sampleCount() const override { return sampleCount_; }
    static constexpr std::int64_t floatStride = 4;
    const std::filesystem::path& fileURL() const { return fileURL_; }
    // Deletes the file; a file already gone is no error. The mapping stays readable.
    void cleanup() const;
    // Drops the mapped pages before `offset` from memory (they are read from the file again when
    // touched), so reading a long file front to back keeps only the part in use resident.
    void discardBefore(std::int64_t offset) const override;

private:
    struct Mapping;
    const float* samplePointer() const override;
    std::shared_ptr<const Mapping> mappedData_;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_ = 0;
};

class AudioSourceError : public std::runtime_error {
public:
    explicit AudioSourceError(std::string message)
        : std::runtime_error("Processing failed: " + message), message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Streams an audio file through a converter into a temporary float file and maps it.
class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double seconds;
    };
    // Throws AudioSourceError; on any failure the temporary file is removed again.
    Result makeDiskBackedSource(const std::filesystem::path& file, std::int64_t targetSampleRate) const;
    const AppLogger& logger() const { return logger_; }

private:
    AppLogger logger_{"AudioSourceFactory"};
};

} // namespace sonexa
