/*
 * Writes small WAV files into a temporary folder and checks that the audio file class reads them
 * back sample for sample, and that what it writes itself can be read again. writeFixture generates
 * tones, stores them and returns the 16-bit samples, which then serve as the expected values.
 * Comparisons are exact, since a 16-bit sample divided by 32768 fits a float without loss. The
 * other tests cover positions outside the file, unreadable files, unsuitable buffers and refused
 * settings.
 */
#include "platform/audio/AVAudioFile.h"

#include "platform/audio/AudioError.h"
#include "tests/platform/audio/AudioSignals.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using platform::AudioError;
using platform::AVAudioCommonFormat;
using platform::AVAudioFile;
using platform::AVAudioFileSettings;
using platform::AVAudioFormat;
using platform::AVAudioPCMBuffer;

namespace {

// What a generated file must contain. samples holds frames * channels values, with channel c of
// frame i at i * channels + c.
struct Fixture {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
    std::vector<std::int16_t> samples; // interleaved
};

Fixture writeFixture(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels, std::size_t frames)
{
    // Each channel gets its own tone, in stereo 440 Hz at 0.5 and 880 Hz at 0.25, so swapped or
    // mixed channels show up as wrong values.
    std::vector<double> freqs, amps;
    for (std::uint16_t c = 0; c < channels; ++c) {
        freqs.push_back(440.0 * (c + 1));
        amps.push_back(0.5 / (c + 1));
    }
    Fixture f{rate, channels, frames, testsupport::toInt16(testsupport::sineFrames(rate, frames, freqs, amps))};
    // The size passed on counts samples, not frames: 10007 stereo frames are 20014 samples.
    testsupport::writeFile(path, testsupport::wavBytes(rate, channels, f.samples.data(), f.samples.size()));
    return f;
}

} // namespace

TEST(AVAudioFile, ReadsGeneratedWavFilesToTheirFrameCountsAndValues)
{
    testsupport::TempDir dir;
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t frames;
    };
    // The lengths are no round multiples of the rate, and the last file has a header but no
    // frames, which must still open.
    for (const auto& c : std::vector<Case>{{44100, 2, 44100 * 2 + 17}, {16000, 1, 16000 * 3 + 5}, {8000, 1, 0}}) {
        // The rate alone keeps the names apart, so two cases with the same rate would overwrite
        // each other's file.
        const auto path = dir / ("f" + std::to_string(c.rate) + ".wav");
        const auto fixture = writeFixture(path, c.rate, c.channels, c.frames);
        AVAudioFile file(path);
        EXPECT_EQ(file.length(), std::int64_t(c.frames));
        // The processing format is planar float whatever the file stores; the file format reports
        // the 16-bit samples on disk.
        EXPECT_EQ(file.processingFormat(), AVAudioFormat::standardFormat(c.rate, c.channels));
        EXPECT_EQ(file.fileFormat().commonFormat(), AVAudioCommonFormat::pcmFormatInt16);

        // Ten spare frames show that a read stops at the end of the file, not at the capacity, and
        // give the empty file's buffer some room.
        AVAudioPCMBuffer buffer(file.processingFormat(), std::uint32_t(c.frames) + 10);
        file.read(buffer);
        ASSERT_EQ(buffer.frameLength(), c.frames) << c.rate;
        for (std::uint16_t ch = 0; ch < c.channels; ++ch)
            for (std::size_t i = 0; i < c.frames; ++i)
                ASSERT_EQ(buffer.floatChannelData()[ch][i], fixture.samples[i * c.channels + ch] / 32768.0f)
                    << c.rate << " Hz channel " << ch << " frame " << i;
        // At the end, a read sets the length to 0 instead of throwing or leaving the old length.
        // The block loop in the next test depends on this to stop.
        file.read(buffer);
        EXPECT_EQ(buffer.frameLength(), 0u) << "reading past the end";
    }
}

TEST(AVAudioFile, BlockReadsFromAnyPositionJoinUpToTheWholeFile)
{
    testsupport::TempDir dir;
    const auto fixture = writeFixture(dir / "s.wav", 44100, 2, 10007);
    AVAudioFile file(dir / "s.wav");
    // Leaves 10007 - 1000 = 9007 frames, read as three blocks of 3000 and one of 7.
    file.setFramePosition(1000);
    EXPECT_EQ(file.framePosition(), 1000);
    std::vector<float> joined;
    // Interleaved float buffer and 16-bit buffers take the same reads.
    AVAudioPCMBuffer block(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 44100, 2, true), 4096);
    std::vector<std::uint32_t> lengths;
    for (;;) {
        // The explicit count limits the read below the block's capacity of 4096.
        file.read(block, 3000);
        if (block.frameLength() == 0)
            break;
        lengths.push_back(block.frameLength());
        // The buffer is interleaved, so channel pointer 0 covers both channels and the range is
        // twice the frame length.
        joined.insert(joined.end(), block.floatChannelData()[0], block.floatChannelData()[0] + 2 * block.frameLength());
    }
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{3000, 3000, 3000, 7}));
    ASSERT_EQ(joined.size(), 2u * 9007);
    // The offset of 2000 samples is the start position of 1000 frames times two channels.
    for (std::size_t i = 0; i < joined.size(); ++i)
        ASSERT_EQ(joined[i], fixture.samples[2000 + i] / 32768.0f) << i;

    // Positions outside the file are clamped, not refused: -5 becomes 0, and 1 << 30 further down
    // becomes the length, 10007.
    file.setFramePosition(-5);
    EXPECT_EQ(file.framePosition(), 0);
    // Reading 16-bit data into a 16-bit buffer must return the samples unscaled, here split into
    // one plane per channel.
    AVAudioPCMBuffer ints(AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 44100, 2, false), 64);
    file.read(ints);
    ASSERT_EQ(ints.frameLength(), 64u);
    for (std::size_t i = 0; i < 64; ++i) {
        ASSERT_EQ(ints.int16ChannelData()[0][i], fixture.samples[2 * i]);
        ASSERT_EQ(ints.int16ChannelData()[1][i], fixture.samples[2 * i + 1]);
    }
    file.setFramePosition(1 << 30);
    EXPECT_EQ(file.framePosition(), 10007);
}

TEST(AVAudioFile, ReadsFloatWavFiles)
{
    testsupport::TempDir dir;
    // 1.5 lies outside the usual range of -1 to 1 and must come back unclipped. All four values
    // are exact in binary, so they can be compared for equality.
    const std::vector<float> samples = {0.0f, 1.5f, -0.25f, 0.125f};
    testsupport::writeFile(dir / "f.wav", testsupport::wavBytes(22050, 1, samples.data(), samples.size(), true));
    AVAudioFile file(dir / "f.wav");
    EXPECT_EQ(file.fileFormat().commonFormat(), AVAudioCommonFormat::pcmFormatFloat32);
    AVAudioPCMBuffer buffer(file.processingFormat(), 8);
    file.read(buffer);
    ASSERT_EQ(buffer.frameLength(), 4u);
    EXPECT_EQ(std::vector<float>(buffer.floatChannelData()[0], buffer.floatChannelData()[0] + 4), samples);
}

TEST(AVAudioFile, UnreadableFilesFailWithKindAndPath)
{
    testsupport::TempDir dir;
    const auto fixture = writeFixture(dir / "good.wav", 16000, 1, 100);
    const std::string good = testsupport::readFile(dir / "good.wav");
    // The folder exists under a .wav name, so opening it must fail as an unsupported format and
    // not as a missing file.
    std::filesystem::create_directory(dir / "folder.wav");
    struct Case {
        std::string name;
        // Prepares the path before it is opened; it does nothing where the file should be missing
        // or the folder already exists.
        std::function<void(const std::filesystem::path&)> make;
        AudioError::Kind kind;
    };
    // The header-only case keeps 20 bytes of a valid file, less than the 44 bytes a plain PCM
    // header takes.
    const std::vector<Case> cases = {
        {"missing.wav", [](const auto&) {}, AudioError::Kind::fileNotFound},
        {"empty.wav", [](const auto& p) { testsupport::writeFile(p, ""); }, AudioError::Kind::unsupportedFormat},
        {"text.wav", [](const auto& p) { testsupport::writeFile(p, "not audio at all, just words\n"); },
         AudioError::Kind::unsupportedFormat},
        {"header-only.wav", [&](const auto& p) { testsupport::writeFile(p, good.substr(0, 20)); },
         AudioError::Kind::unsupportedFormat},
        {"folder.wav", [](const auto&) {}, AudioError::Kind::unsupportedFormat},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        c.make(path);
        try {
            AVAudioFile file(path);
            // Reached only if the constructor did not throw. FAIL leaves the whole test, so later
            // cases are not run.
            FAIL() << c.name << " opened";
        } catch (const AudioError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
            // The path must be available as a value of its own and also appear in the message.
            EXPECT_EQ(e.path(), path) << c.name;
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
}

TEST(AVAudioFile, BuffersThatDoNotFitTheFileAreRefused)
{
    testsupport::TempDir dir;
    writeFixture(dir / "m.wav", 16000, 1, 100);
    AVAudioFile file(dir / "m.wav");
    // Each format differs from the file in one respect, first the channel count, then the rate.
    for (const auto& format : {AVAudioFormat::standardFormat(16000, 2), AVAudioFormat::standardFormat(48000, 1)}) {
        AVAudioPCMBuffer wrong(format, 10);
        try {
            file.read(wrong);
            FAIL() << format.description() << " accepted";
        } catch (const AudioError& e) {
            EXPECT_EQ(e.kind(), AudioError::Kind::invalidArgument);
        }
    }
    AVAudioPCMBuffer small(file.processingFormat(), 10);
    // The file has 100 frames, so it is the buffer's capacity of 10 that rules out 11; the request
    // is refused, not shortened.
    EXPECT_THROW(file.read(small, 11), AudioError);
}

TEST(AVAudioFile, WritesTheRecordingFormatFromFloatAndIntegerBuffers)
{
    testsupport::TempDir dir;
    const auto path = dir / "mic.wav";
    {
        // The default settings give 16 kHz mono, as the reader confirms below. The last two
        // arguments choose interleaved 16-bit buffers as the processing format.
        AVAudioFile file(path, AVAudioFileSettings{}, AVAudioCommonFormat::pcmFormatInt16, true);
        AVAudioPCMBuffer ints(file.processingFormat(), 3);
        ints.int16ChannelData()[0][0] = 100;
        ints.int16ChannelData()[0][1] = -32768;
        ints.int16ChannelData()[0][2] = 32767;
        ints.setFrameLength(3);
        file.write(ints);
        EXPECT_EQ(file.length(), 3);
        AVAudioPCMBuffer floats(AVAudioFormat::standardFormat(16000, 1), 2);
        floats.floatChannelData()[0][0] = 0.5f;
        floats.floatChannelData()[0][1] = -0.5f;
        floats.setFrameLength(2);
        // Float buffers are accepted beside the 16-bit processing format and appended: 0.5 is
        // stored as 16384 and reads back as exactly 0.5.
        file.write(floats);
        EXPECT_EQ(file.length(), 5);
        AVAudioPCMBuffer stereo(AVAudioFormat::standardFormat(16000, 2), 1);
        // The file is mono, so a stereo buffer is refused and not mixed down.
        EXPECT_THROW(file.write(stereo), AudioError);
    } // closed by going out of scope
    // Opened only after the block above has ended, because the writer closes its file when it is
    // destroyed.
    AVAudioFile reader(path);
    EXPECT_EQ(reader.processingFormat(), AVAudioFormat::standardFormat(16000, 1));
    std::vector<float> got(5);
    ASSERT_EQ(reader.readInterleaved(got.data(), 5), 5u);
    EXPECT_EQ(got, (std::vector<float>{100 / 32768.0f, -1.0f, 32767 / 32768.0f, 0.5f, -0.5f}));
}

TEST(AVAudioFile, RefusesSettingsOtherThanTheRecordingFormat)
{
    testsupport::TempDir dir;
    // Each row departs from the accepted settings in one point; the first changes only the file
    // extension. The last row's rate is not a whole number, while a WAV header stores the rate as
    // an integer.
    const std::vector<std::pair<std::string, std::function<void(AVAudioFileSettings&)>>> cases = {
        {"a.caf", [](auto&) {}},
        {"a.wav", [](auto& s) { s.bitDepth = 24; }},
        {"a.wav", [](auto& s) { s.isFloat = true; }},
        {"a.wav", [](auto& s) { s.isBigEndian = true; }},
        {"a.wav", [](auto& s) { s.formatID = 0x61616320; }},
        {"a.wav", [](auto& s) { s.sampleRate = 0; }},
        {"a.wav", [](auto& s) { s.sampleRate = 22050.5; }},
    };
    for (const auto& [name, change] : cases) {
        // Fresh settings for each row, so that no earlier change is carried along.
        AVAudioFileSettings settings;
        change(settings);
        try {
            AVAudioFile file(dir / name, settings);
            FAIL() << name << " with changed settings was created";
        } catch (const AudioError& e) {
            EXPECT_EQ(e.kind(), AudioError::Kind::unsupportedFormat) << e.what();
        }
    }
    AVAudioFileSettings stereo;
    stereo.channelCount = 2;
    stereo.sampleRate = 48000;
    {
        // The extension is accepted in capitals too.
        AVAudioFile file(dir / "UPPER.WAV", stereo);
        EXPECT_EQ(file.processingFormat(), AVAudioFormat::standardFormat(48000, 2));
        AVAudioPCMBuffer frames(file.processingFormat(), 2);
        frames.floatChannelData()[0][0] = 0.25f; // left
        frames.floatChannelData()[0][1] = 0.5f;
        frames.floatChannelData()[1][0] = -0.25f; // right
        frames.floatChannelData()[1][1] = -0.5f;
        frames.setFrameLength(2);
        file.write(frames);
        // The destructor still runs at the end of the block, so it has to cope with a file that is
        // already closed.
        file.close();
    }
    const std::string bytes = testsupport::readFile(dir / "UPPER.WAV");
    // 44 bytes of header, then 2 frames * 2 channels * 2 bytes. Fatal, because the copy below
    // reads those last 8 bytes.
    ASSERT_EQ(bytes.size(), 44u + 8u);
    std::int16_t onDisk[4];
    std::memcpy(onDisk, bytes.data() + 44, 8);
    // The planar input lands on disk frame by frame, left before right: 0.25 * 32768 = 8192, then
    // -8192, then 16384 and -16384.
    EXPECT_EQ(std::vector<std::int16_t>(onDisk, onDisk + 4), (std::vector<std::int16_t>{8192, -8192, 16384, -16384}));
}
