#include "platform/audio/WavLayout.h"

#include "platform/audio/AVAudioFile.h"
#include "platform/audio/AudioLoader.h"
#include "platform/audio/AudioPlayer.h"
#include "tests/platform/audio/AudioSignals.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

using platform::AVAudioFile;
using platform::AVAudioPCMBuffer;
using platform::WavLayout;

namespace {

std::string readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t field(const std::string& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | std::uint8_t(bytes[at + std::size_t(i)]);
    return v;
}

void setField(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + std::size_t(i)] = char(value >> (8 * i) & 0xFF);
}

// Every sample different, so a frame read from the wrong place shows.
std::vector<std::int16_t> ramp(std::size_t samples)
{
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = std::int16_t(int(i % 60000) - 30000);
    return out;
}

constexpr std::size_t kDataSizeAt = 40; // in the canonical 44-byte header

} // namespace

// The states a crash, a foreign tool or a power cut can leave a recorded track in: every whole
// frame the file holds is read, by every reader, whatever its header's size fields say; bytes past
// the last whole frame and chunks after the data are no audio.
TEST(WavLayout, EveryWholeFrameAFileHoldsIsReadWhateverItsHeaderStates)
{
    testsupport::TempDir dir;
    constexpr std::uint32_t rate = 16000;
    constexpr std::size_t frames = rate * 6;
    struct Case {
        const char* name;
        std::uint16_t channels;
        bool isFloat;
        std::optional<std::uint32_t> riff, data; // the header's fields; none: right
        std::string tail;                        // bytes after the samples
        std::size_t readFrames;
        bool mended; // recovery rewrites the sizes
    } cases[] = {
        {"sizes 0", 1, false, 0, 0, "", frames, true},
        {"the RIFF size right and the data size 0", 1, false, std::nullopt, 0, "", frames, true},
        {"sizes from an earlier moment", 1, false, 36 + rate / 2 * 2, rate / 2 * 2, "", frames, true},
        {"sizes 0 and a torn last frame", 1, false, 0, 0, std::string(1, '\x7f'), frames, true},
        {"stereo float with sizes 0", 2, true, 0, 0, "", frames, true},
        {"a torn last frame", 1, false, std::nullopt, std::nullopt, std::string(1, '\x7f'), frames, false},
        {"a header claiming 30 s more than the file holds", 1, false, 36 + (frames + 30 * rate) * 2,
         (frames + 30 * rate) * 2, "", frames, false},
        {"a chunk after the data", 1, false, std::nullopt, std::nullopt, std::string("LIST\4\0\0\0INFO", 12), frames,
         false},
        {"a chunk after the data, then a torn byte", 1, false, std::nullopt, std::nullopt,
         std::string("LIST\4\0\0\0INFO\x7f", 13), frames, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t samples = frames * c.channels;
        std::string bytes;
        std::vector<float> floats;
        const std::vector<std::int16_t> ints = ramp(samples);
        if (c.isFloat) {
            for (std::int16_t s : ints)
                floats.push_back(float(s) / 32768.0f);
            bytes = testsupport::wavBytes(rate, c.channels, floats.data(), samples, true);
        } else {
            bytes = testsupport::wavBytes(rate, c.channels, ints.data(), samples);
        }
        const std::size_t dataBytes = bytes.size() - 44;
        bytes += c.tail;
        if (c.tail.starts_with("LIST"))
            setField(bytes, 4, field(bytes, 4) + std::uint32_t(c.tail.size()));
        if (c.riff)
            setField(bytes, 4, *c.riff);
        if (c.data)
            setField(bytes, kDataSizeAt, *c.data);
        const auto path = dir / (std::string(c.name) + ".wav");
        testsupport::writeFile(path, bytes);

        AVAudioFile file(path);
        EXPECT_EQ(file.length(), std::int64_t(c.readFrames));
        AVAudioPCMBuffer buffer(file.processingFormat(), std::uint32_t(frames + rate));
        file.read(buffer);
        ASSERT_EQ(buffer.frameLength(), c.readFrames);
        for (std::size_t i : {std::size_t(0), frames / 2, frames - 1})
            for (std::uint16_t ch = 0; ch < c.channels; ++ch)
                ASSERT_EQ(buffer.floatChannelData()[ch][i], ints[i * c.channels + ch] / 32768.0f) << "frame " << i;
        // From a position past what the header states, as the player seeks.
        file.setFramePosition(std::int64_t(frames) - 10);
        file.read(buffer);
        EXPECT_EQ(buffer.frameLength(), 10u);
        EXPECT_EQ(platform::readAudioSamples(path).frameCount(), c.readFrames);
        EXPECT_EQ(platform::readMono16k(path).size(), c.readFrames) << "what the transcription and the speakers read";
        EXPECT_DOUBLE_EQ(platform::AudioPlayer(path).duration(), double(c.readFrames) / rate);

        // Recovery's mending: the two size fields state what the file holds, and nothing else changes.
        EXPECT_EQ(WavLayout::mendSizes(path), c.mended);
        const std::string mended = readBytes(path);
        ASSERT_EQ(mended.size(), bytes.size());
        std::string expected = bytes;
        if (c.mended) {
            setField(expected, 4, std::uint32_t(36 + dataBytes));
            setField(expected, kDataSizeAt, std::uint32_t(dataBytes));
        }
        EXPECT_TRUE(mended == expected) << "a byte besides the sizes changed, or the sizes are not the held frames'";
        EXPECT_FALSE(WavLayout::mendSizes(path)) << "once mended, nothing is left to mend";
        EXPECT_EQ(AVAudioFile(path).length(), std::int64_t(c.readFrames));
    }
}

// A data chunk that truly holds nothing, with a chunk after it, stays empty: what follows its
// stated end is a chunk, not samples the header failed to count.
TEST(WavLayout, AnEmptyDataChunkFollowedByAChunkHoldsNoFrames)
{
    testsupport::TempDir dir;
    const std::int16_t none = 0;
    std::string bytes = testsupport::wavBytes(16000, 1, &none, 0) + std::string("LIST\4\0\0\0INFO", 12);
    setField(bytes, 4, 36 + 12);
    const auto path = dir / "empty.wav";
    testsupport::writeFile(path, bytes);
    const std::optional<WavLayout> layout = WavLayout::of(path);
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->dataIsLast);
    EXPECT_EQ(layout->heldDataBytes(), 0u);
    EXPECT_EQ(AVAudioFile(path).length(), 0);
    EXPECT_FALSE(WavLayout::mendSizes(path));
    EXPECT_EQ(readBytes(path), bytes);
}

// An 8-bit mono data chunk of an odd size with a tag list after it: behind the pad byte RIFF asks
// for, or right behind the samples where a writer left the pad byte out. The samples are the 16,001
// the data chunk holds: the pad byte is none of them and the tag list never becomes audio. A header
// that lags is mended to them once; every later mend (each start's recovery, a retry) leaves the file
// as it is.
TEST(WavLayout, AnOddDataChunkHoldsItsSamplesWithOrWithoutItsPadByte)
{
    testsupport::TempDir dir;
    constexpr std::uint32_t samples = 16001;
    struct Case {
        const char* name;
        std::uint32_t statedData; // the data chunk's size field; the RIFF size states the same
        bool padByte;
    } cases[] = {
        {"stated right, the pad byte there", samples, true},
        {"stated right, no pad byte", samples, false},
        {"sizes from 0.5 s in, the pad byte there", 8000, true},
        {"sizes from 0.5 s in, no pad byte", 8000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body;
        for (std::uint32_t i = 0; i < samples; ++i)
            body += char(0x80 + (i * 7) % 64); // never printable, as no chunk header is
        if (c.padByte)
            body += '\0';
        // Entries that each read as a chain of chunks to the end of the file.
        std::string list = std::string("LIST\0\0\0\0INFO", 12) + std::string("ISFT\x0e\0\0\0Lavf58.76.100\0", 22) +
                           std::string("IART\4\0\0\0Team", 12) + std::string("ICMT\5\0\0\0Notiz\0", 14);
        setField(list, 4, std::uint32_t(list.size() - 8));
        const std::int16_t none = 0;
        std::string bytes = testsupport::wavBytes(16000, 1, &none, 0);
        // 8-bit: one byte a frame.
        bytes[32] = 1;
        bytes[34] = 8;
        setField(bytes, 28, 16000);
        bytes += body + list;
        const bool lags = c.statedData != samples;
        setField(bytes, 4, lags ? 36 + c.statedData : std::uint32_t(bytes.size() - 8));
        setField(bytes, kDataSizeAt, c.statedData);
        const auto path = dir / (std::string(c.name) + ".wav");
        testsupport::writeFile(path, bytes);

        const std::optional<WavLayout> layout = WavLayout::of(path);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->heldDataBytes(), samples);
        EXPECT_FALSE(layout->dataIsLast);
        EXPECT_EQ(AVAudioFile(path).length(), std::int64_t(samples));

        EXPECT_EQ(WavLayout::mendSizes(path), lags);
        std::string expected = bytes;
        setField(expected, 4, std::uint32_t(bytes.size() - 8));
        setField(expected, kDataSizeAt, samples);
        if (lags) {
            EXPECT_TRUE(readBytes(path) == expected) << "the sizes are not the samples' and the file's, or another byte changed";
        } else {
            EXPECT_TRUE(readBytes(path) == bytes) << "a header that states what the file holds was written";
        }
        const std::string once = readBytes(path);
        for (int again = 0; again < 3; ++again)
            EXPECT_FALSE(WavLayout::mendSizes(path)) << "mend " << again + 2;
        EXPECT_TRUE(readBytes(path) == once) << "a later mend changed the file";
        EXPECT_EQ(AVAudioFile(path).length(), std::int64_t(samples));
    }
}
