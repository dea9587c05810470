#include "platform/audio/WavWriter.h"

#include "platform/audio/AudioError.h"
#include "platform/dsp/VectorOps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36; // the RIFF size field must hold data + 36

void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

// A failed system call on the file, with the system's reason kept apart from the message. `error` is
// errno as read straight after the call, before anything else may change it.
AudioError systemFailure(const std::string& what, const std::filesystem::path& path, int error)
{
    return AudioError(AudioError::Kind::writeFailed, what + path.string() + ": " + std::strerror(error), path,
                      std::error_code(error, std::generic_category()));
}

bool isLittleEndian()
{
    const std::uint16_t probe = 1;
    std::uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

} // namespace

std::array<std::uint8_t, 44> WavWriter::header(std::uint32_t sampleRate, std::uint16_t channelCount,
                                               std::uint32_t dataBytes)
{
    std::array<std::uint8_t, 44> h{};
    std::memcpy(h.data(), "RIFF", 4);
    put32(h.data() + 4, dataBytes + 36);
    std::memcpy(h.data() + 8, "WAVE", 4);
    std::memcpy(h.data() + 12, "fmt ", 4);
    put32(h.data() + 16, 16);
    put16(h.data() + 20, 1); // PCM
    put16(h.data() + 22, channelCount);
    put32(h.data() + 24, sampleRate);
    put32(h.data() + 28, sampleRate * 2u * channelCount);
    put16(h.data() + 32, std::uint16_t(2u * channelCount));
    put16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put32(h.data() + 40, dataBytes);
    return h;
}

WavWriter::WavWriter(const std::filesystem::path& path, std::uint32_t sampleRate, std::uint16_t channelCount,
                     unsigned mode)
    : path_(path)
    , sampleRate_(sampleRate)
    , channelCount_(channelCount)
{
    if (sampleRate == 0 || channelCount == 0 || channelCount > 64)
        throw AudioError(AudioError::Kind::invalidFormat,
                         "Cannot write a WAV file at " + std::to_string(sampleRate) + " Hz with "
                             + std::to_string(channelCount) + " channels",
                         path);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_t(mode));
    if (fd_ < 0) {
        const int error = errno;
        throw systemFailure("Cannot create audio file ", path, error);
    }
    // A file that was there already keeps its old permission through O_TRUNC.
    ::fchmod(fd_, mode_t(mode));
    const auto h = header(sampleRate, channelCount, 0);
    try {
        writeData(h.data(), h.size());
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

WavWriter::~WavWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : path_(std::move(other.path_))
    , fd_(other.fd_)
    , sampleRate_(other.sampleRate_)
    , channelCount_(other.channelCount_)
    , dataBytes_(other.dataBytes_)
    , headerLeft_(other.headerLeft_.load())
{
    other.fd_ = -1;
}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        sampleRate_ = other.sampleRate_;
        channelCount_ = other.channelCount_;
        dataBytes_ = other.dataBytes_;
        headerLeft_.store(other.headerLeft_.load());
        other.fd_ = -1;
    }
    return *this;
}

void WavWriter::writeData(const void* bytes, std::size_t count)
{
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(fd_, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of nothing sets no errno: the file system took no more.
            const int error = n < 0 ? errno : ENOSPC;
            throw systemFailure("Cannot write audio file ", path_, error);
        }
        p += n;
        count -= std::size_t(n);
    }
}

void WavWriter::updateSizes()
{
    if (headerLeft_.load()) return;
    std::uint8_t riff[4], data[4];
    put32(riff, std::uint32_t(dataBytes_ + 36));
    put32(data, std::uint32_t(dataBytes_));
    if (::pwrite(fd_, riff, 4, 4) != 4 || ::pwrite(fd_, data, 4, 40) != 4) {
        const int error = errno;
        throw systemFailure("Cannot update the header of audio file ", path_, error);
    }
}

void WavWriter::write(const std::int16_t* interleaved, std::size_t frames)
{
    if (fd_ < 0)
        throw AudioError(AudioError::Kind::writeFailed, "Audio file is already closed: " + path_.string(), path_);
    if (frames == 0)
        return;
    const std::uint64_t bytes = std::uint64_t(frames) * 2u * channelCount_;
    if (dataBytes_ + bytes > kMaxDataBytes)
        throw AudioError(AudioError::Kind::writeFailed, "Audio file would exceed the 4 GiB limit of WAV: " + path_.string(),
                         path_);
    // Samples and sizes are written in that order: the header never claims data that is not on disk.
    const off_t end = off_t(44 + dataBytes_);
    if (::lseek(fd_, end, SEEK_SET) != end) {
        const int error = errno;
        throw systemFailure("Cannot seek in audio file ", path_, error);
    }
    try {
        if (isLittleEndian()) {
            writeData(interleaved, std::size_t(bytes));
        } else {
            std::uint8_t swapped[8192];
            const std::size_t samples = frames * channelCount_;
            for (std::size_t start = 0; start < samples; start += sizeof(swapped) / 2) {
                const std::size_t n = std::min(samples - start, sizeof(swapped) / 2);
                for (std::size_t i = 0; i < n; ++i)
                    put16(swapped + 2 * i, std::uint16_t(interleaved[start + i]));
                writeData(swapped, 2 * n);
            }
        }
    } catch (const AudioError&) {
        // A full disk may take part of the block: cut it off, so the file stays exactly what its
        // header says. Shrinking needs no space, so this succeeds where the write did not.
        [[maybe_unused]] const int cut = ::ftruncate(fd_, end);
        throw;
    }
    dataBytes_ += bytes;
    updateSizes();
}

void WavWriter::write(const float* interleaved, std::size_t frames)
{
    // Converted in slices so memory stays bounded whatever the block size; the header is updated
    // once per slice, which keeps the file consistent between slices as well.
    constexpr std::size_t sliceSamples = 16384;
    float scaled[sliceSamples];
    std::int16_t ints[sliceSamples];
    const std::size_t sliceFrames = sliceSamples / channelCount_;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(frames - done, sliceFrames);
        const std::size_t samples = n * channelCount_;
        dsp::vsmul(interleaved + done * channelCount_, 32768.0f, scaled, samples);
        dsp::vfixr16(scaled, ints, samples);
        write(ints, n);
        done += n;
    }
}

void WavWriter::close()
{
    if (fd_ < 0)
        return;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const int error = errno;
        throw systemFailure("Cannot close audio file ", path_, error);
    }
}

void WavWriter::writeFile(const std::filesystem::path& path, const float* interleaved, std::size_t frames,
                          std::uint32_t sampleRate, std::uint16_t channelCount)
{
    WavWriter writer(path, sampleRate, channelCount);
    writer.write(interleaved, frames);
    writer.close();
}

} // namespace platform
