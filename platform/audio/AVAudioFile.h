#pragma once

#include "platform/audio/AVAudioFormat.h"
#include "platform/audio/AVAudioPCMBuffer.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform {

// What a file to be written holds. Only linear PCM, 16-bit signed, little-endian, in a ".wav" file
// can be written here (the recording format); other settings are refused.
struct AVAudioFileSettings {
    static constexpr std::uint32_t linearPCM = 0x6C70636D; // 'lpcm'

    std::uint32_t formatID = linearPCM;
    double sampleRate = 16000;
    std::uint32_t channelCount = 1;
    std::uint32_t bitDepth = 16;
    bool isFloat = false;
    bool isBigEndian = false;
};

// An audio file, open either for reading or for writing.
//
// Reading takes any file the sound-file library decodes (WAV, AIFF, FLAC, Ogg/Vorbis, Opus, MP3,
// ...). Samples come out as floats in the file's own rate and channel count, at the read position,
// which reads advance and callers may move: huge files are read in bounded blocks this way.
//
// Writing produces a 16-bit PCM WAV file whose header is kept valid after every write (see
// WavWriter); close() or destruction completes it.
//
// One thread at a time.
class AVAudioFile {
public:
    // The lowest sample rate a file is read at. Every reader sizes its conversion by the ratio of
    // 16 kHz to the file's rate, so a header's "1 Hz" would turn a block of a few frames into
    // gigabytes; no sound is recorded below telephone rates anyway.
    static constexpr int minimumSampleRate = 1000;

    // Opens for reading. Throws AudioError(fileNotFound) when nothing exists at the path and
    // AudioError(unsupportedFormat) when the file cannot be opened or decoded, or states a rate below
    // minimumSampleRate; both name the path.
    explicit AVAudioFile(const std::filesystem::path& path);

    // Creates a file for writing with the given settings. processingCommonFormat and interleaved
    // set the layout write() expects. Throws AudioError(unsupportedFormat) for settings other than
    // the recording format, AudioError(writeFailed) when the file cannot be created.
    AVAudioFile(const std::filesystem::path& path, const AVAudioFileSettings& settings,
                AVAudioCommonFormat processingCommonFormat = AVAudioCommonFormat::pcmFormatFloat32,
                bool interleaved = false);

    ~AVAudioFile();
    AVAudioFile(AVAudioFile&&) noexcept;
    AVAudioFile& operator=(AVAudioFile&&) noexcept;
    AVAudioFile(const AVAudioFile&) = delete;
    AVAudioFile& operator=(const AVAudioFile&) = delete;

    const std::filesystem::path& path() const;
    bool isWritable() const;

    // The format stored in the file: 16-bit integer for integer PCM of up to 16 bits, else 32-bit
    // float; interleaved. Informational.
    const AVAudioFormat& fileFormat() const;
    // The layout reads deliver and writes take: 32-bit float non-interleaved at the file's rate and
    // channel count when reading; as given at creation when writing.
    const AVAudioFormat& processingFormat() const;

    // Frames in the file (reading), or frames written so far (writing).
    std::int64_t length() const;
    // The frame the next read starts at. Setting it clamps to 0...length(); throws AudioError(readFailed)
    // when the file cannot seek.
    std::int64_t framePosition() const;
    void setFramePosition(std::int64_t frame);

    // Reads up to frameCount frames (the buffer's capacity when not given) from the read position
    // into the buffer, whose rate and channel count must be the file's (float or 16-bit, either
    // layout). The buffer's frame length becomes the frames read: fewer at the end of the file, 0
    // after it. Throws AudioError(invalidArgument) for a buffer that does not fit, AudioError(readFailed)
    // when decoding fails.
    void read(AVAudioPCMBuffer& buffer);
    void read(AVAudioPCMBuffer& buffer, std::uint32_t frameCount);
    // Reads up to `frames` frames as interleaved floats into destination (frames x channels floats);
    // returns the frames read. Throws as read().
    std::size_t readInterleaved(float* destination, std::size_t frames);

    // Appends the buffer's frames. Its rate and channel count must be the file's; floats and 16-bit
    // samples in either layout are taken. Throws AudioError(invalidArgument) for a buffer that does
    // not fit, AudioError(writeFailed) when the data cannot be written.
    void write(const AVAudioPCMBuffer& buffer);

    // Completes a file being written (no effect on a file being read); later calls do nothing.
    // Throws AudioError(writeFailed) on failure.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
