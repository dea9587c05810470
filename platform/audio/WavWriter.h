#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace platform {

// Writes a 16-bit PCM WAV file (RIFF, canonical 44-byte header, little-endian samples) frame block
// by frame block. After every write the header's chunk sizes describe exactly the frames written so
// far, so a file whose writer never got to close() (a crash, a killed process) still reads back with
// everything written up to the last completed write. One thread at a time.
class WavWriter {
public:
    // Creates (or truncates) the file and writes the header of an empty recording.
    // Throws AudioError(writeFailed) when the file cannot be created, AudioError(invalidFormat) for a
    // rate of 0 or a channel count outside 1...64.
    // `mode` is the new file's permission; an existing file is given it too.
    WavWriter(const std::filesystem::path& path, std::uint32_t sampleRate, std::uint16_t channelCount,
              unsigned mode = 0644);
    ~WavWriter(); // closes; a close error is dropped here, call close() to see it
    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends interleaved frames. Floats are scaled by 32768, rounded and saturated to 16 bits, so
    // -1 becomes -32768 and 1 becomes 32767. Throws AudioError(writeFailed) when the disk refuses the
    // data or the file would outgrow the format's 4 GiB limit; frames before the failing call stay valid.
    void write(const std::int16_t* interleaved, std::size_t frames);
    void write(const float* interleaved, std::size_t frames);

    std::uint64_t framesWritten() const { return dataBytes_ / (2u * channelCount_); }
    const std::filesystem::path& path() const { return path_; }
    bool isOpen() const { return fd_ >= 0; }

    // Flushes and closes the file; later calls do nothing. Throws AudioError(writeFailed) on failure.
    void close();
    // From now on the header is left as it stands: another process writes the file's end and the
    // header that states it. From any thread, also while a write waits for the disk.
    void leaveHeader() { headerLeft_.store(true); }

    // Writes a whole file in one go.
    static void writeFile(const std::filesystem::path& path, const float* interleaved, std::size_t frames,
                          std::uint32_t sampleRate, std::uint16_t channelCount);

    // The 44 header bytes of a 16-bit PCM file holding dataBytes bytes of samples.
    static std::array<std::uint8_t, 44> header(std::uint32_t sampleRate, std::uint16_t channelCount,
                                               std::uint32_t dataBytes);

private:
    void writeData(const void* bytes, std::size_t count);
    void updateSizes();

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint32_t sampleRate_;
    std::uint16_t channelCount_;
    std::uint64_t dataBytes_ = 0;
    std::atomic<bool> headerLeft_{false};
};

} // namespace platform
