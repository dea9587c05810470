/*
 * Synthesizes capture blocks and sends them through the converter and the stream, to check that
 * layout, rate and channel count make no difference to the 16 kHz mono result. The helper captured
 * builds the input, peak measures how much of the tone is left, and failure turns a thrown
 * converter error into a kind and a message to compare. Bad blocks are made by damaging a good one
 * afterwards, either by dropping its format or by cutting its data.
 */
#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>

#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/audio/AudioStream.h"

using namespace sonexa;
using platform::AVAudioCommonFormat;
using platform::AVAudioFormat;

namespace {

// `frames` of a 440 Hz tone at `rate` on every channel (channel c scaled by c + 1), laid out as
// the format says.
CaptureSampleBuffer captured(AVAudioCommonFormat type, double rate, std::uint32_t channels, bool interleaved,
                             std::uint32_t frames) {
    CaptureSampleBuffer buffer{AVAudioFormat(type, rate, channels, interleaved), frames, {}};
    // Any type other than Float32 is written as 16-bit, so another sample format needs its own
    // size here and its own branch below.
    const std::size_t size = type == AVAudioCommonFormat::pcmFormatFloat32 ? 4 : 2;
    buffer.data.resize(std::size_t(frames) * channels * size);
    for (std::uint32_t n = 0; n < frames; ++n) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float value = 0.2f * float(c + 1) * float(std::sin(2 * std::numbers::pi * 440 * n / rate));
            // Interleaved data keeps the channels of a frame together; otherwise each channel is
            // one run of frames. With 2 channels and 4800 frames, frame 3 of channel 1 is at index
            // 7 or at index 4803.
            const std::size_t index = interleaved ? std::size_t(n) * channels + c : std::size_t(c) * frames + n;
            if (size == 4) {
                std::memcpy(buffer.data.data() + index * 4, &value, 4);
            } else {
                // The amplitude is 0.2 * (c + 1), so five channels still fit 16 bits; a sixth
                // would reach 1.2 and leave the range of the cast.
                const auto sample = static_cast<std::int16_t>(value * 32767);
                std::memcpy(buffer.data.data() + index * 2, &sample, 2);
            }
        }
    }
    return buffer;
}

float peak(const std::vector<float>& samples) {
    float result = 0;
    // Leaves out the first and last tenth, so that edge effects of resampling do not decide the
    // result: 1600 samples are scanned from 160 to 1439.
    for (std::size_t i = samples.size() / 10; i < samples.size() * 9 / 10; ++i) result = std::max(result, std::abs(samples[i]));
    return result;
}

AudioConverterError::Kind failure(const CaptureSampleBuffer& buffer, std::string* message = nullptr) {
    try {
        AudioConverter().resampleSampleBuffer(buffer);
    } catch (const AudioConverterError& error) {
        if (message) *message = error.what();
        return error.kind();
    }
    // Reached when nothing was thrown. The test is already marked as failed here, so the kind
    // returned is just a filler.
    ADD_FAILURE() << "converted";
    return AudioConverterError::Kind::conversionFailed;
}

} // namespace

TEST(CaptureSampleBuffer, EveryLayoutBecomesSixteenKilohertzMono) {
    struct Case {
        AVAudioCommonFormat type;
        double rate;
        std::uint32_t channels;
        bool interleaved;
    };
    for (const Case c : {Case{AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, true},
                         Case{AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, false},
                         Case{AVAudioCommonFormat::pcmFormatInt16, 44100, 2, true},
                         Case{AVAudioCommonFormat::pcmFormatInt16, 16000, 1, false}}) {
        // A tenth of a second is 4800, 4410 or 1600 frames here, and each should come out as about
        // 1600 samples.
        const auto buffer = captured(c.type, c.rate, c.channels, c.interleaved, std::uint32_t(c.rate / 10));
        const auto pcm = AudioConverter::makePCMBuffer(buffer);
        EXPECT_EQ(pcm.format(), *buffer.format);
        EXPECT_EQ(pcm.frameLength(), buffer.sampleCount);
        const auto samples = AudioConverter().resampleSampleBuffer(buffer);
        EXPECT_NEAR(double(samples.size()), 1600, 2) << c.rate << " Hz, " << c.channels << " ch";
        // The one-channel case has an amplitude of 0.2, so the bound has to lie below that.
        EXPECT_GT(peak(samples), 0.15f) << "the tone survives";
    }
}

TEST(CaptureSampleBuffer, MissingFormatAndShortDataAreRefused) {
    auto noFormat = captured(AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false, 160);
    noFormat.format.reset();
    std::string message;
    EXPECT_EQ(failure(noFormat, &message), AudioConverterError::Kind::sampleBufferFormatMissing);
    EXPECT_EQ(message, "Sample buffer is missing a valid audio format description.");

    auto shortData = captured(AVAudioCommonFormat::pcmFormatInt16, 16000, 2, true, 160);
    // Leaves 634 of the 640 bytes that 160 stereo frames of 16-bit samples need, while the frame
    // count still says 160.
    shortData.data.resize(shortData.data.size() - 6);
    EXPECT_EQ(failure(shortData, &message), AudioConverterError::Kind::sampleBufferCopyFailed);
    EXPECT_EQ(message, "Failed to copy samples from CMSampleBuffer (status: -6)");

    const CaptureSampleBuffer empty{AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false), 0, {}};
    EXPECT_EQ(AudioConverter::makePCMBuffer(empty).frameLength(), 0u);
}

TEST(CaptureSampleBuffer, StreamsTakeCapturedBlocks) {
    AudioStream stream(0.1, std::nullopt, 0, AudioStreamChunkingStrategy::useFixedSkip,
                       AudioStreamStartupStrategy::waitForFullChunk, 16000);
    stream.writeSampleBuffer(captured(AVAudioCommonFormat::pcmFormatInt16, 48000, 2, true, 4800));
    EXPECT_NEAR(double(stream.bufferedSamples()), 1600, 2);
    auto broken = captured(AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, true, 4800);
    broken.format.reset();
    const auto before = stream.bufferedSamples();
    EXPECT_THROW(stream.writeSampleBuffer(broken), AudioConverterError);
    EXPECT_EQ(stream.bufferedSamples(), before) << "nothing placed";
}
