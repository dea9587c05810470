/*
 * Checks the conversion of audio buffers, sample vectors and files to mono float samples at a
 * target rate. Synthetic tones go through the direct, the resampling and the manual path, and the
 * tests compare lengths, peaks and single samples with values worked out by hand. Lengths from the
 * resampler get a tolerance of two samples, while the manual path has an exact length. The last
 * test covers files, error texts and number formatting.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "platform/audio/AudioError.h"
#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/audio/AudioConverter.h"

using namespace sonexa;
using platform::AVAudioCommonFormat;
using platform::AVAudioFormat;
using platform::AVAudioPCMBuffer;

namespace {

// Builds a 440 Hz tone of amplitude 0.5 in which channel c is raised by 0.01 * c, so the channels
// can be told apart after mixing. Interleaved data lies in one block at index i * channels + c;
// otherwise each channel has its own block.
AVAudioPCMBuffer tone(double rate, std::uint32_t channels, std::uint32_t frames, bool interleaved = false) {
    AVAudioPCMBuffer buffer(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, rate, channels, interleaved), frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float v = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / static_cast<float>(rate)) +
                            0.01f * static_cast<float>(c);
            if (interleaved)
                buffer.floatChannelData()[0][static_cast<size_t>(i) * channels + c] = v;
            else
                buffer.floatChannelData()[c][i] = v;
        }
    return buffer;
}

} // namespace

TEST(AudioConverterTest, SameFormatPassesThrough) {
    const AudioConverter converter;
    EXPECT_EQ(converter.targetFormat().sampleRate(), 16000);
    EXPECT_EQ(converter.logger().category(), "AudioConverter");
    const auto buffer = tone(16000, 1, 800);
    const auto samples = converter.resampleBuffer(buffer);
    ASSERT_EQ(samples.size(), 800u);
    // Compares exactly, since input that already has the target format must not be resampled or
    // rounded.
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], buffer.floatChannelData()[0][i]);
    EXPECT_TRUE(converter.resample({}, 48000).empty());
    const std::vector<float> same{0.1f, 0.2f};
    EXPECT_EQ(converter.resample(same, 16000), same);
}

TEST(AudioConverterTest, RatesAndChannels) {
    const AudioConverter converter;
    struct Case {
        double rate;
        std::uint32_t channels;
        bool interleaved;
        std::uint32_t frames;
        size_t expected;
    };
    // Each case lasts 0.1 seconds, for example 4800 / 48000 or 800 / 8000, and so gives about 1600
    // samples at 16000 Hz.
    for (const Case& c : {Case{48000, 1, false, 4800, 1600}, Case{48000, 2, true, 4800, 1600}, Case{8000, 2, false, 800, 1600}}) {
        const auto samples = converter.resampleBuffer(tone(c.rate, c.channels, c.frames, c.interleaved));
        EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(c.expected), 2.0) << c.rate << "/" << c.channels;
        float peak = 0;
        for (float s : samples) peak = std::max(peak, std::fabs(s));
        // Mixing averages the channel offsets: stereo has 0 and 0.01, so the peak rises by 0.005,
        // and mono by nothing.
        EXPECT_NEAR(peak, 0.5f + 0.005f * (c.channels - 1), 0.05f);
    }
    // Six channels take the manual path: integer part of n / 3 samples, each a channel mean.
    const auto six = tone(48000, 6, 300);
    const auto manual = converter.resampleBuffer(six);
    ASSERT_EQ(manual.size(), 100u);
    // Output sample 1 lies at input position 1 * 48000 / 16000 = 3, a whole frame, so no
    // interpolation enters and the plain channel mean of frame 3 is expected.
    float mean = 0;
    for (std::uint32_t c = 0; c < 6; ++c) mean += six.floatChannelData()[c][3];
    EXPECT_NEAR(manual[1], mean / 6, 1e-6f);
}

TEST(AudioConverterTest, ManualPathInterpolatesAndCopiesTheLastFrame) {
    AudioConverter converter(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 2, 1, false), true);
    AVAudioPCMBuffer buffer(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 3, 3, false), 4);
    buffer.setFrameLength(4);
    // Frame i holds 3i, 3i + 1 and 3i + 2, whose mean is 3i + 1. Four frames at ratio 1.5 give
    // 2.67, cut to 2 outputs, and position 1.5 lies halfway between 4 and 7.
    for (std::uint32_t c = 0; c < 3; ++c)
        for (std::uint32_t i = 0; i < 4; ++i) buffer.floatChannelData()[c][i] = static_cast<float>(i * 3 + c);
    testsupport::ScopedLogSink sink;
    // Means 1, 4, 7, 10; ratio 1.5: positions 0, 1.5 -> 1 and 5.5.
    EXPECT_EQ(converter.manualResample(buffer, converter.targetFormat()), (std::vector<float>{1.0f, 5.5f}));
    EXPECT_TRUE(sink->contains("Manual resampling: 3 channels → mono, 3.0Hz → 2.0Hz"));

    AudioConverter upward(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 6, 1, false));
    // Ratio 0.5: positions 0, 0.5, ..., 3.5; index 3 is the last frame and is copied.
    const auto up = upward.manualResample(buffer, upward.targetFormat());
    // 4 / 0.5 = 8 outputs. Position 3.5 has no frame 4 to blend with and so repeats 10, while
    // position 0.5 gives (1 + 4) / 2 = 2.5.
    ASSERT_EQ(up.size(), 8u);
    EXPECT_EQ(up[6], 10.0f);
    EXPECT_EQ(up[7], 10.0f);
    EXPECT_EQ(up[1], 2.5f);
}

TEST(AudioConverterTest, FilesAndErrors) {
    testsupport::TempDir dir;
    testsupport::writeStereoSineSecond(dir / "stereo.wav", 44100, 0.4f, 300.0f);
    const AudioConverter converter;
    const auto samples = converter.resampleAudioFilePath((dir / "stereo.wav").string());
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 2.0);
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    // Both channels of the file are alike, so their mean keeps the amplitude of 0.4.
    EXPECT_NEAR(peak, 0.4f, 0.02f);

    EXPECT_THROW(converter.resampleAudioFile(dir / "missing.wav"), platform::AudioError);
    // A rate of zero is refused when the converter is made, before it sees any audio.
    EXPECT_THROW(AudioConverter::withSampleRate(0), std::exception);
    EXPECT_EQ(AudioConverter::withSampleRate(24000).targetFormat().sampleRate(), 24000);

    EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError(AudioConverterError::Kind::sampleBufferFormatMissing).what(),
                 "Sample buffer is missing a valid audio format description.");
    EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-12).what(),
                 "Failed to copy samples from CMSampleBuffer (status: -12)");
    // Whole numbers keep a ".0", and fractions get just the digits needed to read back the same
    // double.
    EXPECT_EQ(shortestDecimal(48000), "48000.0");
    EXPECT_EQ(shortestDecimal(1.0 / 3), "0.3333333333333333");
}
