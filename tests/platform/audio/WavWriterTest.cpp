/*
 * Checks WAV output at two levels: the 44-byte header built in memory, and files written to a
 * temporary folder and read back as raw bytes. Two little-endian helpers pick header fields and
 * samples out of those bytes, so the checks on the layout do not lean on a WAV reader; the
 * live-file test also opens the file through AVAudioFile. The writer tests share one rule: once a
 * write has returned or thrown, the sizes in the header match the samples on the disk. Errors are
 * judged by the kind, path and system cause that AudioError carries.
 */
#include "platform/audio/WavWriter.h"

#include "platform/audio/AVAudioFile.h"
#include "platform/audio/AudioError.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <system_error>
#include <vector>

#include <sys/resource.h>

using platform::AudioError;
using platform::WavWriter;

namespace {

// Goes from the highest byte down, so the result does not depend on the byte order of the machine.
// The cast to uint8_t keeps a char of 0x80 or more from being sign-extended over the bits already
// placed. The bytes 24 00 00 00 (hex) give 36. The caller makes sure that at + 3 lies inside the
// string.
std::uint32_t le32(const std::string& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | std::uint8_t(bytes[at + i]);
    return v;
}

// The result is unsigned; callers that read samples cast it to int16_t, which turns the bytes 00
// 80 (0x8000) into -32768.
std::uint16_t le16(const std::string& bytes, std::size_t at)
{
    return std::uint16_t(std::uint8_t(bytes[at]) | (std::uint8_t(bytes[at + 1]) << 8));
}

} // namespace

TEST(WavWriter, HeaderFieldsForRecordingAndOtherLayouts)
{
    // The derived fields are written out instead of computed, so a mistake in the writer's formula
    // cannot repeat itself here. For 44100 Hz stereo at 2 bytes a sample, blockAlign is 2 * 2 = 4
    // and byteRate is 44100 * 4 = 176400.
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint32_t dataBytes;
        std::uint32_t byteRate;
        std::uint16_t blockAlign;
    };
    for (const auto& c : std::vector<Case>{{16000, 1, 0, 32000, 2}, {16000, 1, 320000, 32000, 2},
                                           {44100, 2, 1000, 176400, 4}, {48000, 6, 12, 576000, 12}}) {
        const auto h = WavWriter::header(c.rate, c.channels, c.dataBytes);
        const std::string bytes(h.begin(), h.end());
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        // The RIFF size counts what follows its own field: the other 36 header bytes and the
        // samples. An empty recording says 36, one with 320000 bytes of samples 320036.
        EXPECT_EQ(le32(bytes, 4), c.dataBytes + 36);
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(le32(bytes, 16), 16u);
        EXPECT_EQ(le16(bytes, 20), 1u);
        EXPECT_EQ(le16(bytes, 22), c.channels);
        EXPECT_EQ(le32(bytes, 24), c.rate);
        EXPECT_EQ(le32(bytes, 28), c.byteRate);
        EXPECT_EQ(le16(bytes, 32), c.blockAlign);
        EXPECT_EQ(le16(bytes, 34), 16u);
        EXPECT_EQ(bytes.substr(36, 4), "data");
        EXPECT_EQ(le32(bytes, 40), c.dataBytes);
    }
}

TEST(WavWriter, FloatSamplesAreScaledRoundedAndSaturated)
{
    testsupport::TempDir dir;
    // Full scale is not symmetric: 1.0 scales to 32768, one more than an int16_t holds, and
    // saturates to 32767, while -1.0 lands exactly on -32768. The last two values test the
    // rounding: 1/65536 scales to 0.5 and is expected as 0, 0.75/32768 scales to 0.75 and must
    // become 1, where cutting off the fraction would give 0.
    const std::vector<float> in = {0.0f, 1.0f, -1.0f, 0.5f, -0.25f, 2.0f, -3.0f, 1.0f / 65536.0f, 0.75f / 32768.0f};
    const std::vector<std::int16_t> expected = {0, 32767, -32768, 16384, -8192, 32767, -32768, 0, 1};
    WavWriter::writeFile(dir / "a.wav", in.data(), in.size(), 16000, 1);
    const std::string bytes = testsupport::readFile(dir / "a.wav");
    ASSERT_EQ(bytes.size(), 44 + 2 * in.size());
    EXPECT_EQ(le32(bytes, 40), 2 * in.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(std::int16_t(le16(bytes, 44 + 2 * i)), expected[i]) << "sample " << i;
}

TEST(WavWriter, FileIsCompleteAfterEveryWriteWithoutClose)
{
    testsupport::TempDir dir;
    const auto path = dir / "live.wav";
    WavWriter writer(path, 16000, 1);
    EXPECT_EQ(testsupport::readFile(path).size(), 44u); // an empty but valid recording from the start
    std::vector<std::int16_t> block(1000);
    for (int round = 1; round <= 3; ++round) {
        // Each round has its own values, so a block written over the one before, or read from the
        // wrong place, is noticed.
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = std::int16_t(round * 100 + int(i % 50));
        writer.write(block.data(), block.size());
        // What another process (or the next launch after a crash) sees right now:
        const std::string bytes = testsupport::readFile(path);
        ASSERT_EQ(bytes.size(), 44 + 2000u * round);
        EXPECT_EQ(le32(bytes, 4), 36 + 2000u * round);
        EXPECT_EQ(le32(bytes, 40), 2000u * round);
        platform::AVAudioFile reader(path);
        EXPECT_EQ(reader.length(), 1000 * round);
        std::vector<float> last(1000);
        reader.setFramePosition(1000 * (round - 1));
        ASSERT_EQ(reader.readInterleaved(last.data(), 1000), 1000u);
        // Dividing by a power of two is exact for these small integers, so the floats can be
        // compared for equality. In round 3 this is 307 / 32768.
        EXPECT_EQ(last[7], float(round * 100 + 7) / 32768.0f);
    }
    EXPECT_EQ(writer.framesWritten(), 3000u);
    writer.close();
    writer.close(); // a second close does nothing
    EXPECT_THROW(writer.write(block.data(), 1), AudioError);
}

// A full disk that takes part of a block: the file is cut back to what its header says, and the
// next block that fits goes on from there.
TEST(WavWriter, ABlockTheDiskTakesOnlyPartOfLeavesNoTrailingBytes)
{
    testsupport::TempDir dir;
    const auto path = dir / "full.wav";
    WavWriter writer(path, 16000, 1);
    std::vector<std::int16_t> block(1000, 7);
    writer.write(block.data(), block.size());

    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG instead, and that is the cause expected below.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 44 + 2000 + 500; // a quarter of the next block fits
    setrlimit(RLIMIT_FSIZE, &limited);
    try {
        writer.write(block.data(), block.size());
        ADD_FAILURE() << "the block past the limit was taken";
    } catch (const AudioError& e) {
        EXPECT_EQ(e.cause(), std::errc::file_too_large);
    }
    // Read before the next write changes the file, but compared only after the limit and the
    // signal handler, which apply to the whole process, are back in place.
    const std::string afterFailure = testsupport::readFile(path);
    // This ends at 44 + 2000 + 200 = 2244 bytes, under the limit of 2544. If the 500 bytes of the
    // refused block were still there, the file would already be at the limit and this write would
    // throw.
    writer.write(block.data(), 100); // 200 bytes still fit
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(afterFailure.size(), 44u + 2000u);
    EXPECT_EQ(le32(afterFailure, 40), 2000u);
    const std::string bytes = testsupport::readFile(path);
    ASSERT_EQ(bytes.size(), 44u + 2200u);
    EXPECT_EQ(le32(bytes, 4), 36u + 2200u);
    EXPECT_EQ(le32(bytes, 40), 2200u);
    EXPECT_EQ(writer.framesWritten(), 1100u);
}

TEST(WavWriter, StereoFramesAreInterleavedOnDisk)
{
    testsupport::TempDir dir;
    const std::vector<std::int16_t> frames = {1, -1, 2, -2, 3, -3};
    WavWriter writer(dir / "s.wav", 8000, 2);
    // The count is in frames, not samples: 3 frames of 2 channels are 6 values or 12 bytes.
    writer.write(frames.data(), 3);
    writer.close();
    const std::string bytes = testsupport::readFile(dir / "s.wav");
    ASSERT_EQ(bytes.size(), 44u + 12u);
    EXPECT_EQ(std::memcmp(bytes.data() + 44, frames.data(), 12), 0);
}

TEST(WavWriter, RefusesWhatItCannotCreate)
{
    testsupport::TempDir dir;
    const auto missingFolder = dir / "no" / "such" / "folder.wav";
    try {
        WavWriter writer(missingFolder, 16000, 1);
        FAIL() << "created a file in a missing folder";
    } catch (const AudioError& e) {
        EXPECT_EQ(e.kind(), AudioError::Kind::writeFailed);
        EXPECT_EQ(e.path(), missingFolder);
        EXPECT_NE(std::string(e.what()).find(missingFolder.string()), std::string::npos) << e.what();
        // The system's reason, for a caller that tells the user what to do.
        EXPECT_EQ(e.cause(), std::errc::no_such_file_or_directory);
    }
    // A zero in either field would leave a byte rate of 0; 65 channels would fit the 16-bit field
    // but lie above what the writer accepts.
    for (auto [rate, channels] : std::vector<std::pair<std::uint32_t, std::uint16_t>>{{0, 1}, {16000, 0}, {16000, 65}}) {
        try {
            WavWriter writer(dir / "x.wav", rate, channels);
            FAIL() << rate << " Hz " << channels << " ch accepted";
        } catch (const AudioError& e) {
            EXPECT_EQ(e.kind(), AudioError::Kind::invalidFormat);
        }
    }
}
