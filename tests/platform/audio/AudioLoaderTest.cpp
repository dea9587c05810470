/*
 * Writes small audio files into temporary folders and reads them back through two paths:
 * readAudioSamples, which keeps the file's own rate and channels, and readMono16k, which mixes
 * down and resamples to 16 kHz mono. Expected values come from the generated signal, except where
 * one read serves as reference for another with a different block size. Further tests cover
 * failures, which must arrive as AudioError with kind and path, and headers or block sizes that
 * would ask for far too much memory.
 */
#include "platform/audio/AudioLoader.h"

#include "platform/audio/AudioError.h"
#include "tests/platform/audio/AudioSignals.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::AudioError;
using platform::AVAudioQuality;

TEST(AudioLoader, ReadsWholeFilesInTheirOwnFormat)
{
    testsupport::TempDir dir;
    const auto ints = testsupport::toInt16(testsupport::sineFrames(44100, 4410, {440, 880}, {0.5, 0.25}));
    testsupport::writeFile(dir / "s.wav", testsupport::wavBytes(44100, 2, ints.data(), ints.size()));
    const auto audio = platform::readAudioSamples(dir / "s.wav");
    EXPECT_EQ(audio.sampleRate, 44100);
    EXPECT_EQ(audio.channelCount, 2u);
    ASSERT_EQ(audio.frameCount(), 4410u);
    // Exact equality holds because a 16-bit integer divided by 32768, a power of two, has an exact
    // float value. The loop covers both channels, as ints is interleaved: 8820 values for 4410
    // frames.
    for (std::size_t i = 0; i < ints.size(); ++i)
        ASSERT_EQ(audio.samples[i], ints[i] / 32768.0f) << i;
}

TEST(AudioLoader, SixteenKilohertzMonoComesBackSampleForSample)
{
    testsupport::TempDir dir;
    // 16003 frames are no round block length, so a dropped or padded tail would show in the size
    // check.
    const auto ints = testsupport::toInt16(testsupport::sineFrames(16000, 16003, {440}, {0.8}));
    testsupport::writeFile(dir / "m.wav", testsupport::wavBytes(16000, 1, ints.data(), ints.size()));
    const auto samples = platform::readMono16k(dir / "m.wav", AVAudioQuality::max);
    ASSERT_EQ(samples.size(), ints.size());
    for (std::size_t i = 0; i < ints.size(); ++i)
        ASSERT_EQ(samples[i], ints[i] / 32768.0f) << i;
}

TEST(AudioLoader, StereoFilesBecomeSixteenKilohertzMonoWithToneAndLevelKept)
{
    testsupport::TempDir dir;
    struct Case {
        std::uint32_t rate;
        std::size_t frames;
    };
    // The expected lengths are 32000, about 32002.3 and 32000 samples: the odd 7 frames at 48 kHz
    // add 7 / 3 of an output sample. The cases cover both downsampling and upsampling.
    for (const auto& c : std::vector<Case>{{44100, 44100 * 2}, {48000, 48000 * 2 + 7}, {8000, 8000 * 2}}) {
        // Both channels carry the same tone at the same level, so a mix that averages them keeps
        // 0.6, while one that adds them would double it and fail the level check.
        const auto ints = testsupport::toInt16(testsupport::sineFrames(c.rate, c.frames, {1000, 1000}, {0.6, 0.6}));
        const auto path = dir / ("t" + std::to_string(c.rate) + ".wav");
        testsupport::writeFile(path, testsupport::wavBytes(c.rate, 2, ints.data(), ints.size()));
        const auto expectedCount = double(c.frames) * 16000 / c.rate;
        const auto reference = platform::readMono16k(path, AVAudioQuality::max);
        EXPECT_NEAR(double(reference.size()), expectedCount, 2.0) << c.rate;
        // Leaves out 1000 samples (62.5 ms) at each end, where the resampling filter meets the
        // edge of the signal and the level may differ from the steady tone.
        const float* middle = reference.data() + 1000;
        const std::size_t n = reference.size() - 2000;
        EXPECT_NEAR(testsupport::estimateFrequency(middle, n, 16000), 1000.0, 0.5) << c.rate;
        EXPECT_NEAR(testsupport::rms(middle, n), 0.6 / std::sqrt(2.0), 0.005) << c.rate;

        // Small read blocks stream through the same converter: the same samples, no seams.
        const auto blocked = platform::readMono16k(path, AVAudioQuality::max, 1000);
        ASSERT_EQ(blocked.size(), reference.size());
        for (std::size_t i = 0; i < blocked.size(); ++i)
            ASSERT_NEAR(blocked[i], reference[i], 1e-6) << c.rate << " at " << i;
    }
}

TEST(AudioLoader, MissingAndCorruptFilesFailWithKindAndPath)
{
    testsupport::TempDir dir;
    // The file exists and starts with a RIFF marker, so the failure has to come from parsing it,
    // not from a missing path.
    testsupport::writeFile(dir / "bad.wav", "RIFF....WAVEfmt garbage");
    struct Case {
        std::filesystem::path path;
        AudioError::Kind kind;
    };
    for (const auto& c : std::vector<Case>{{dir / "none.wav", AudioError::Kind::fileNotFound},
                                           {dir / "bad.wav", AudioError::Kind::unsupportedFormat}}) {
        for (bool convert : {false, true}) {
            try {
                if (convert)
                    platform::readMono16k(c.path);
                else
                    platform::readAudioSamples(c.path);
                // FAIL returns from the test and by default throws nothing, so the handler below
                // cannot mistake it for the expected error.
                FAIL() << c.path << " loaded";
            } catch (const AudioError& e) {
                EXPECT_EQ(e.kind(), c.kind) << e.what();
                EXPECT_EQ(e.path(), c.path);
            }
        }
    }
}

// A header is the file's word, not its content: a FLAC of a few kilobytes whose stream information
// claims 2^36 - 1 frames (a quarter of a terabyte of floats) reads as the frames it really holds.
TEST(AudioLoader, AHeaderClaimingMoreFramesThanTheFileHoldsDecidesNoAllocation)
{
    testsupport::TempDir dir;
    const auto path = dir / "claims.flac";
    const auto samples = testsupport::sineFrames(16000, 1600, {440}, {0.5});
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_float(file, samples.data(), sf_count_t(samples.size())), sf_count_t(samples.size()));
    // Closing finishes the file on disk, so this has to come before its bytes are read back and
    // patched.
    sf_close(file);

    // STREAMINFO follows "fLaC" and its 4-byte block header; its 36-bit total sample count takes
    // the low 4 bits of byte 13 and bytes 14 to 17 of the block.
    std::string bytes = testsupport::readFile(path);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    ASSERT_LT(bytes.size(), 8192u);
    // Index 21 is the 4-byte marker, the 4-byte block header and byte 13. The high four bits are
    // kept because they belong to the sample width; clearing them would spoil the format as well
    // as the count.
    bytes[8 + 13] = char((std::uint8_t(bytes[8 + 13]) & 0xF0) | 0x0F);
    for (int i = 14; i <= 17; ++i) bytes[8 + i] = char(0xFF);
    testsupport::writeFile(path, bytes);

    const auto audio = platform::readAudioSamples(path);
    EXPECT_EQ(audio.frameCount(), samples.size());
    // The file is already 16 kHz mono, so the converting path must also give exactly 1600 samples.
    EXPECT_EQ(platform::readMono16k(path, AVAudioQuality::max).size(), samples.size());
}

// The rate in a header sizes every conversion (16 kHz over the rate), so it is checked before
// anything is allocated: a 244-byte WAV stating 1 Hz once asked for 4 GB. Rates from 1 kHz read.
TEST(AudioLoader, SampleRatesBelowOneKilohertzAreRefusedBeforeAnyBufferIsSized)
{
    testsupport::TempDir dir;
    struct Case {
        std::uint32_t rate;
        bool read;
    };
    // 999 and 1000 sit on either side of the limit, which fixes it as inclusive.
    for (const Case& c : std::vector<Case>{{1, false}, {999, false}, {1000, true}, {8000, true}}) {
        const std::vector<std::int16_t> samples(100, 1000);
        const auto path = dir / ("r" + std::to_string(c.rate) + ".wav");
        testsupport::writeFile(path, testsupport::wavBytes(c.rate, 1, samples.data(), samples.size()));
        if (c.rate == 1) {
            // 44 header bytes and 100 samples of 2 bytes.
            ASSERT_EQ(std::filesystem::file_size(path), 244u);
        }
        for (bool convert : {false, true}) {
            try {
                const std::size_t frames = convert ? platform::readMono16k(path, AVAudioQuality::max, 16000).size()
                                                   : platform::readAudioSamples(path).frameCount();
                EXPECT_TRUE(c.read) << c.rate << " Hz read";
                // Converted, 100 frames become 1600 at 1 kHz and 200 at 8 kHz, give or take 64 for
                // the resampler's ends. Unconverted, the count must be exactly 100.
                EXPECT_NEAR(double(frames), convert ? 100.0 * 16000 / c.rate : 100.0, convert ? 64 : 0) << c.rate;
            } catch (const AudioError& e) {
                EXPECT_FALSE(c.read) << c.rate << " Hz: " << e.what();
                EXPECT_EQ(e.kind(), AudioError::Kind::unsupportedFormat) << e.what();
                EXPECT_EQ(e.path(), path);
            }
        }
    }
}

// However large a block the caller asks for, the converted block stays bounded: in a child whose
// address space allows 512 MB more than it uses, a 1-kHz file read in blocks of 2^31 frames (which
// would be 8 GB of input and 128 GB of output) still converts.
TEST(AudioLoader, AHugeBlockOverALowRateIsReadInBoundedPieces)
{
    testsupport::TempDir dir;
    const auto samples = testsupport::toInt16(testsupport::sineFrames(1000, 3000, {100}, {0.5}));
    const auto path = dir / "low.wav";
    testsupport::writeFile(path, testsupport::wavBytes(1000, 1, samples.data(), samples.size()));
    // Read in the parent with the default block size and no memory limit; the child inherits the
    // number and compares its own result with it.
    const std::size_t expected = platform::readMono16k(path, AVAudioQuality::max).size();
    ASSERT_NEAR(double(expected), 48000.0, 64);

    // The limit applies to a whole process, so a child takes it and the test runner keeps its own
    // address space unrestricted.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        // The first number in statm is the total virtual size in pages, the same quantity
        // RLIMIT_AS bounds. If it can't be read, used stays 0 and the limit is 512 MB in total,
        // which is stricter.
        std::size_t used = 0;
        if (FILE* status = std::fopen("/proc/self/statm", "r")) {
            unsigned long pages = 0;
            if (std::fscanf(status, "%lu", &pages) == 1) used = pages * std::size_t(::sysconf(_SC_PAGESIZE));
            std::fclose(status);
        }
        // Only the soft limit changes. It is set relative to current use because the libraries
        // already mapped count towards it too.
        limit.rlim_cur = used + (std::size_t(512) << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        // Each way out of this block is _exit, so the child never returns into the test runner,
        // runs no destructors of objects it shares with the parent and doesn't flush inherited
        // output twice. An allocation that fails lands in the catch-all as status 3.
        try {
            const auto got = platform::readMono16k(path, AVAudioQuality::max, 1u << 31);
            ::_exit(got.size() == expected ? 0 : 2);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit, so a child killed by a signal is
    // told apart first.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: other frames than read in one go, 3: the read failed";
}
