/*
 * Turns an audio file into mono float samples at a wanted rate, readable at any offset, without
 * loading the recording into memory. makeDiskBackedSource opens the file, streamConvert pulls it
 * block by block through the converter into a temporary raw file, and a
 * DiskBackedAudioSampleSource then maps that file read-only. Writing has to be finished before the
 * mapping is made, because the sample count is taken from the file size at that moment. Until the
 * mapping stands, a guard object deletes the temporary file on failure; afterwards the file stays
 * until cleanup().
 */
#include "toolkit/shared/audio/AudioSampleSource.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/audio/AVAudioConverter.h"
#include "platform/audio/AVAudioFile.h"
#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/text/CheckedConversion.h"

namespace fs = std::filesystem;

namespace sonexa {

const char* toString(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

void AudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    const std::int64_t total = sampleCount();
    if (count <= 0 || total == 0) return;
    offset = std::max<std::int64_t>(offset, 0);
    if (offset >= total) return;
    // A negative offset has become 0 without shortening `count`. With 10 samples, offset 8 and
    // count 5 give n = 2, and the other three places in `destination` keep their old content.
    const std::int64_t n = std::min(count, total - offset);
    std::memmove(destination, samplePointer() + offset, static_cast<size_t>(n) * sizeof(float));
}

// Copies of a source share one Mapping, so munmap runs once, when the last copy goes. A null
// address marks an empty file or a constructor that failed before mapping.
struct DiskBackedAudioSampleSource::Mapping {
    void* address = nullptr;
    size_t length = 0;
    ~Mapping() {
        if (address) munmap(address, length);
    }
};

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(fs::path fileURL) : fileURL_(std::move(fileURL)) {
    auto mapping = std::make_shared<Mapping>();
    const int fd = ::open(fileURL_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot open " + fileURL_.string() + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        throw std::runtime_error("Cannot read " + fileURL_.string());
    }
    mapping->length = static_cast<size_t>(info.st_size);
    // mmap rejects a length of 0, so an empty file keeps the null address and yields a source of 0
    // samples.
    if (mapping->length > 0) {
        void* address = ::mmap(nullptr, mapping->length, PROT_READ, MAP_PRIVATE, fd, 0);
        // MAP_FAILED is not null, so it must not reach mapping->address, or the destructor would
        // try to unmap it.
        if (address == MAP_FAILED) {
            ::close(fd);
            throw std::runtime_error("Cannot map " + fileURL_.string() + ": " + std::strerror(errno));
        }
        mapping->address = address;
    }
    ::close(fd);
    // Whole samples only: 10 bytes give 2, and the last 2 bytes are ignored. The descriptor can be
    // closed by now, since a mapping outlives it.
    sampleCount_ = static_cast<std::int64_t>(mapping->length) / floatStride;
    mappedData_ = std::move(mapping);
}

const float* DiskBackedAudioSampleSource::samplePointer() const {
    return static_cast<const float*>(mappedData_->address);
}

void DiskBackedAudioSampleSource::discardBefore(std::int64_t offset) const {
    if (!mappedData_->address || offset <= 0) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes =
        std::min(static_cast<std::size_t>(std::min(offset, sampleCount_)) * sizeof(float), mappedData_->length);
    // Rounded down, since the page holding `offset` may also hold samples still to be read. With
    // 4096-byte pages, offset 5000 is byte 20000, so 4 pages (16384 bytes) go and samples 4096 ...
    // 4999 are left alone.
    const std::size_t whole = bytes / page * page;
    // A private, read-only mapping of an unchanged file: dropped pages come back from the file.
    if (whole > 0) ::madvise(mappedData_->address, whole, MADV_DONTNEED);
}

void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ignored;
    fs::remove(fileURL_, ignored);
}

namespace {

// Draws 32 hex digits and adjusts two for a version 4 UUID. Counted from 0, digit 12 becomes 4 and
// digit 16 keeps its low two bits under a fixed 8: a drawn 14 turns into 8 | 2 = 10, written A.
std::string newUUID() {
    std::random_device device;
    std::uniform_int_distribution<int> nibble(0, 15);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uuid;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
        int value = nibble(device);
        if (i == 12) value = 4;
        if (i == 16) value = 8 | (value & 3);
        uuid += hex[value];
    }
    return uuid;
}

// Removes the temporary file unless the factory hands it over.
struct TemporaryFile {
    fs::path path;
    bool keep = false;
    ~TemporaryFile() {
        if (!keep) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
};

constexpr std::uint32_t kInputFrames = 16384;

// Returns the number of frames written. The converter's output has to be mono float32, as only
// channel 0 is stored, at 4 bytes a frame.
std::int64_t streamConvert(platform::AVAudioFile& file, platform::AVAudioConverter& converter, std::ofstream& out) {
    const platform::AVAudioFormat& inputFormat = file.processingFormat();
    std::unique_ptr<platform::AVAudioPCMBuffer> input;
    try {
        input = std::make_unique<platform::AVAudioPCMBuffer>(inputFormat, kInputFrames);
    } catch (const std::exception&) {
        throw AudioSourceError("Failed to allocate input buffer (" + std::to_string(kInputFrames) + " frames)");
    }
    // Room for one full input block after rate conversion: 48000 Hz to 16000 Hz gives 5461.3,
    // rounded up to 5462. The minimum of 1024 applies to steep reductions, such as 192000 Hz to
    // 8000 Hz with 683.
    const double computed =
        std::ceil(converter.outputFormat().sampleRate() * kInputFrames / inputFormat.sampleRate());
    const auto capacity = checkedTruncate<std::uint32_t>(computed, "output buffer capacity");
    std::unique_ptr<platform::AVAudioPCMBuffer> output;
    try {
        output = std::make_unique<platform::AVAudioPCMBuffer>(converter.outputFormat(), std::max<std::uint32_t>(capacity, 1024));
    } catch (const std::exception&) {
        throw AudioSourceError("Failed to allocate output buffer (" + std::to_string(capacity) + " frames)");
    }

    bool ended = false;
    std::optional<std::string> readError;
    // The converter calls this for input; its requested frame count is ignored. A file of 40000
    // frames is read in blocks of 16384, 16384 and 7232, then the next call reports the end, and
    // `ended` keeps later calls away from the file.
    auto feed = [&](std::uint32_t, platform::AVAudioConverterInputStatus& status) -> const platform::AVAudioPCMBuffer* {
        if (ended) {
            status = platform::AVAudioConverterInputStatus::endOfStream;
            return nullptr;
        }
        const std::int64_t remaining = file.length() - file.framePosition();
        const auto frames = static_cast<std::uint32_t>(std::clamp<std::int64_t>(remaining, 0, kInputFrames));
        try {
            if (frames > 0)
                file.read(*input, frames);
            else
                input->setFrameLength(0);
        } catch (const std::exception& e) {
            // Kept instead of thrown through the converter. The zero length ends the input, and
            // the loop below raises the error after convert() returns, unless convert() reports
            // one itself.
            readError = e.what();
            input->setFrameLength(0);
        }
        if (input->frameLength() > 0) {
            status = platform::AVAudioConverterInputStatus::haveData;
            return input.get();
        }
        ended = true;
        status = platform::AVAudioConverterInputStatus::endOfStream;
        return nullptr;
    };

    std::int64_t total = 0;
    while (true) {
        output->setFrameLength(0);
        std::optional<platform::AudioError> error;
        const auto status = converter.convert(*output, error, feed);
        if (status == platform::AVAudioConverterOutputStatus::error)
            throw AudioSourceError("Audio conversion failed: " + std::string(error ? error->what() : "Unknown error"));
        if (readError) throw AudioSourceError("Failed while reading audio: " + *readError);
        const std::uint32_t n = output->frameLength();
        if (n > 0) {
            const float* const* channels = output->floatChannelData();
            if (!channels) throw AudioSourceError("Missing channel data during conversion");
            out.write(reinterpret_cast<const char*>(channels[0]), static_cast<std::streamsize>(n) * 4);
            if (!out) throw std::runtime_error("Cannot write the temporary audio file");
            total += n;
        }
        // Tested after the write, because the call that reports the end may still deliver the last
        // frames.
        if (status == platform::AVAudioConverterOutputStatus::endOfStream) break;
        // A dry input without output means no progress, so going on could loop forever.
        if (status == platform::AVAudioConverterOutputStatus::inputRanDry && n == 0) break;
    }
    return total;
}

} // namespace

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const fs::path& path, std::int64_t targetSampleRate) const {
    const auto started = std::chrono::steady_clock::now();
    try {
        platform::AVAudioFile file(path);
        const platform::AVAudioFormat inputFormat = file.processingFormat();
        const platform::AVAudioFormat target(platform::AVAudioCommonFormat::pcmFormatFloat32,
                                             static_cast<double>(targetSampleRate), 1, false);
        // Declared before the stream, so that on failure the stream is destroyed and closed before
        // the file is deleted.
        TemporaryFile temporary{fs::temp_directory_path() / ("sonexa-streaming-" + newUUID() + ".raw")};
        std::ofstream out(temporary.path, std::ios::binary | std::ios::trunc);
        if (!out) throw AudioSourceError("Failed to create temporary audio buffer at " + temporary.path.string());

        std::unique_ptr<platform::AVAudioConverter> converter;
        try {
            converter = std::make_unique<platform::AVAudioConverter>(inputFormat, target);
        } catch (const std::exception&) {
            throw AudioSourceError("Unsupported audio format " + inputFormat.description() + "; failed to create converter");
        }
        logger_.debug("Streaming conversion " + shortestDecimal(inputFormat.sampleRate()) + "Hz×" +
                      std::to_string(inputFormat.channelCount()) + "ch → " + shortestDecimal(target.sampleRate()) + "Hz×" +
                      std::to_string(target.channelCount()) + "ch");
        std::int64_t tracked;
        try {
            tracked = streamConvert(file, *converter, out);
        } catch (const std::exception& e) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
            throw;
        }
        // The mapping sees only bytes already in the file, so the stream is closed first. The
        // check after close() catches a failure while the last buffered data goes out, such as a
        // full disk.
        out.flush();
        out.close();
        if (!out) throw std::runtime_error("Cannot complete the temporary audio file " + temporary.path.string());
        logger_.debug("Streaming audio temp file size=" + std::to_string(fs::file_size(temporary.path)) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(tracked));
        DiskBackedAudioSampleSource source(temporary.path);
        if (source.sampleCount() != tracked)
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(tracked) + "); continuing");
        temporary.keep = true;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return {std::move(source), seconds};
    } catch (const AudioSourceError&) {
        // Passed on unchanged, as wrapping it again would repeat the prefix that AudioSourceError
        // puts before its message.
        throw;
    } catch (const std::exception& e) {
        const std::string message = std::string("Streaming audio source creation failed: ") + e.what();
        logger_.error(message);
        throw AudioSourceError(message);
    }
}

} // namespace sonexa
