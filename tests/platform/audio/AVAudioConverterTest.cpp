/*
 * Drives the sample rate converter with generated tones and tiny hand-made buffers, and checks
 * level, frequency, exact sample values, statuses and errors. makeBuffer turns interleaved frames
 * into a planar input, and convertInChunks plays the recorder: it answers the converter's pull
 * callback, gathers the output and finally ends the stream. A converter carries its state from one
 * convert call to the next, so the tests build a new one for each stream or call reset in between.
 */
#include "platform/audio/AVAudioConverter.h"

#include "tests/platform/audio/AudioSignals.h"

#include <gtest/gtest.h>

#include <algorithm>

using platform::AudioError;
using platform::AVAudioCommonFormat;
using platform::AVAudioConverter;
using platform::AVAudioConverterInputStatus;
using platform::AVAudioConverterOutputStatus;
using platform::AVAudioFormat;
using platform::AVAudioPCMBuffer;
using platform::AVAudioQuality;

namespace {

// A non-interleaved float buffer holding the interleaved frames.
AVAudioPCMBuffer makeBuffer(double rate, std::uint32_t channels, const std::vector<float>& interleaved)
{
    // The division drops samples that do not fill a whole frame; six samples in two channels make
    // three frames.
    const auto frames = std::uint32_t(interleaved.size() / channels);
    AVAudioPCMBuffer buffer(AVAudioFormat::standardFormat(rate, channels), frames);
    // Frame i of channel c sits at i * channels + c, so in stereo the right sample of frame 2 is
    // element 5.
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer.floatChannelData()[c][i] = interleaved[i * channels + c];
    // The constructor sets the capacity only. Without a frame length the converter would see an
    // empty buffer, which is what the last test relies on.
    buffer.setFrameLength(frames);
    return buffer;
}

// Feeds the input in chunks of chunkFrames (all at once for 0) through one converter, the way a
// recorder does, then ends the stream; returns the first channel of everything that came out.
std::vector<float> convertInChunks(AVAudioConverter& converter, const AVAudioPCMBuffer& input, std::uint32_t chunkFrames,
                                   std::uint32_t outputFrames = 4096)
{
    const std::uint32_t channels = input.format().channelCount();
    std::vector<float> result;
    // One output buffer serves all calls, so its frames must be copied to result before the next
    // convert overwrites them.
    AVAudioPCMBuffer out(converter.outputFormat(), outputFrames);
    std::optional<AudioError> error;
    // Calls convert until the converter has used up the chunk or finished the stream. A haveData
    // status means there may be more to fetch, so the loop asks again.
    auto drain = [&](bool ended, const AVAudioPCMBuffer* chunk) {
        // This lives outside the loop because one chunk can take several convert calls; resetting
        // it for each call would feed the same samples again.
        bool delivered = false;
        for (;;) {
            const auto status = converter.convert(out, error, [&](std::uint32_t, AVAudioConverterInputStatus& s) {
                if (ended) {
                    s = AVAudioConverterInputStatus::endOfStream;
                    return static_cast<const AVAudioPCMBuffer*>(nullptr);
                }
                s = delivered ? AVAudioConverterInputStatus::noDataNow : AVAudioConverterInputStatus::haveData;
                // The pointer is chosen before the flag changes: the first request gets the chunk,
                // later ones get null with noDataNow.
                const AVAudioPCMBuffer* given = delivered ? nullptr : chunk;
                delivered = true;
                return given;
            });
            EXPECT_NE(status, AVAudioConverterOutputStatus::error) << (error ? error->what() : "");
            // EXPECT_NE records the failure but carries on, and the stop condition below does not
            // cover errors, so without this return the loop could run forever.
            if (status == AVAudioConverterOutputStatus::error)
                return;
            const float* data = out.floatChannelData()[0];
            // In an interleaved buffer the samples of one channel lie stride elements apart.
            const std::uint32_t stride = out.stride();
            for (std::uint32_t i = 0; i < out.frameLength(); ++i)
                result.push_back(data[i * stride]);
            // Checked after the copy, since the call that reports the end can still deliver
            // frames.
            if (status == AVAudioConverterOutputStatus::endOfStream || status == AVAudioConverterOutputStatus::inputRanDry)
                return;
        }
    };
    const std::uint32_t total = input.frameLength();
    // The minimum of 1 keeps the step above zero for empty input. The loop body is then skipped
    // and only the end of the stream is sent.
    const std::uint32_t step = chunkFrames == 0 ? std::max<std::uint32_t>(total, 1) : chunkFrames;
    for (std::uint32_t start = 0; start < total; start += step) {
        // The last chunk takes what is left: 44100 frames in steps of 4096 make ten full chunks
        // and one of 3140.
        const std::uint32_t n = std::min(step, total - start);
        AVAudioPCMBuffer chunk(input.format(), n);
        for (std::uint32_t c = 0; c < channels; ++c)
            std::copy_n(input.floatChannelData()[c] + start, n, chunk.floatChannelData()[c]);
        chunk.setFrameLength(n);
        // The chunk is destroyed at the end of this pass, so the converter must have taken in its
        // samples by the time drain returns.
        drain(false, &chunk);
    }
    // Ending the stream brings out the frames the resampling filter still holds back.
    drain(true, nullptr);
    return result;
}

} // namespace

TEST(AVAudioConverter, SineKeepsFrequencyAndLevelAtEveryQuality)
{
    // 48 kHz stereo, the same 440 Hz tone in both channels: mono is their mean.
    const double rate = 48000;
    const auto frames = testsupport::sineFrames(rate, 48000, {440, 440}, {0.5, 0.5});
    const auto input = makeBuffer(rate, 2, frames);
    for (auto quality : {AVAudioQuality::min, AVAudioQuality::low, AVAudioQuality::medium, AVAudioQuality::high,
                         AVAudioQuality::max}) {
        // A new converter for each quality keeps filter state and the ended stream out of the next
        // round.
        AVAudioConverter converter(input.format(), AVAudioFormat::standardFormat(16000, 1));
        converter.setSampleRateConverterQuality(quality);
        const auto out = convertInChunks(converter, input, 0);
        // One second of input gives 16000 frames. The check is fatal because the offsets below
        // need more than 4000 samples; a shorter result would wrap the unsigned count.
        ASSERT_NEAR(double(out.size()), 16000.0, 2.0) << int(quality);
        // Judge the steady middle, away from the filter's run-in and run-out.
        const float* middle = out.data() + 2000;
        const std::size_t n = out.size() - 4000;
        EXPECT_NEAR(testsupport::estimateFrequency(middle, n, 16000), 440.0, 0.5) << int(quality);
        // A sine of amplitude 0.5 has an RMS of about 0.354. Summing the channels instead of
        // averaging them would double it.
        EXPECT_NEAR(testsupport::rms(middle, n), 0.5 / std::sqrt(2.0), 0.005) << int(quality);
    }
}

TEST(AVAudioConverter, ToneAboveTheNewNyquistIsRemoved)
{
    // At 16 kHz nothing above 8 kHz can be represented; an unfiltered 12 kHz tone would fold back
    // to 4 kHz.
    const auto input = makeBuffer(48000, 1, testsupport::sineFrames(48000, 48000, {12000}, {0.5}));
    AVAudioConverter converter(input.format(), AVAudioFormat::standardFormat(16000, 1));
    converter.setSampleRateConverterQuality(AVAudioQuality::max);
    const auto out = convertInChunks(converter, input, 0);
    // The input's RMS is about 0.354, so the limit asks for roughly 71 dB of attenuation.
    EXPECT_LT(testsupport::rms(out.data() + 2000, out.size() - 4000), 1e-4);
}

TEST(AVAudioConverter, ChunkByChunkGivesTheSameSamplesAsOnePiece)
{
    // A chirp-like mix, so a seam at any chunk edge would show as a difference.
    const double rate = 44100;
    const auto frames = testsupport::sineFrames(rate, 44100, {300, 3100}, {0.4, 0.3});
    const auto input = makeBuffer(rate, 2, frames);
    const auto target = AVAudioFormat::standardFormat(16000, 1);
    AVAudioConverter whole(input.format(), target);
    // The capacity of 100000 is far above the roughly 16000 frames expected, so output buffer
    // edges play no part in the reference.
    const auto reference = convertInChunks(whole, input, 0, 100000);
    // 441 input frames match exactly 160 output frames, while the other sizes end between two
    // output samples (1000 gives about 362.8), so the fractional position has to carry over.
    for (std::uint32_t chunk : {4096u, 1000u, 441u, 1u << 14}) {
        // With 333 frames of room, a chunk of 4096 (about 1486 frames of output) needs several
        // convert calls, which tests resuming in the middle of a chunk.
        for (std::uint32_t outputFrames : {4096u, 333u}) {
            AVAudioConverter chunked(input.format(), target);
            const auto got = convertInChunks(chunked, input, chunk, outputFrames);
            // Fatal, since the loop below indexes reference by the size of got.
            ASSERT_EQ(got.size(), reference.size()) << chunk;
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], reference[i], 1e-6) << "chunk " << chunk << " output " << outputFrames << " at " << i;
        }
    }
}

TEST(AVAudioConverter, SameRateConvertsLayoutAndSampleTypeExactly)
{
    // 16-bit interleaved stereo to float mono: the channel mean over 32768.
    AVAudioPCMBuffer ints(AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000, 2, true), 3);
    // Three frames of left and right: (100 + 300) / 2 = 200, twice -32768 stays -32768, and (32767
    // + 1) / 2 = 16384.
    const std::vector<std::int16_t> frames = {100, 300, -32768, -32768, 32767, 1};
    // Interleaved data has a single plane, so pointer 0 covers both channels.
    std::copy(frames.begin(), frames.end(), ints.int16ChannelData()[0]);
    ints.setFrameLength(3);
    AVAudioConverter toMono(ints.format(), AVAudioFormat::standardFormat(16000, 1));
    AVAudioConverter toStereo(AVAudioFormat::standardFormat(16000, 1),
                              AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000, 2, false));

    AVAudioPCMBuffer mono(toMono.outputFormat(), 10);
    std::optional<AudioError> error;
    bool given = false;
    // Makes a callback that hands out b once. All callbacks made here share the flag given, so
    // creating a new one restarts the delivery and only the latest may be in use; b must outlive
    // the convert call.
    auto once = [&](const AVAudioPCMBuffer& b) {
        given = false;
        return [&](std::uint32_t, AVAudioConverterInputStatus& s) -> const AVAudioPCMBuffer* {
            s = given ? AVAudioConverterInputStatus::noDataNow : AVAudioConverterInputStatus::haveData;
            const AVAudioPCMBuffer* r = given ? nullptr : &b;
            given = true;
            return r;
        };
    };
    // haveData is expected although only 3 of the 10 frames of capacity get filled before the
    // callback runs out.
    EXPECT_EQ(toMono.convert(mono, error, once(ints)), AVAudioConverterOutputStatus::haveData);
    ASSERT_EQ(mono.frameLength(), 3u);
    // Exact comparison works because dividing these integers by 32768, a power of two, loses
    // nothing in a float.
    EXPECT_EQ(mono.floatChannelData()[0][0], 200 / 32768.0f);
    EXPECT_EQ(mono.floatChannelData()[0][1], -1.0f);
    EXPECT_EQ(mono.floatChannelData()[0][2], 16384 / 32768.0f);

    // Mono float to non-interleaved 16-bit stereo: the channel repeated, scaled back to integers.
    AVAudioPCMBuffer stereo(toStereo.outputFormat(), 10);
    EXPECT_EQ(toStereo.convert(stereo, error, once(mono)), AVAudioConverterOutputStatus::haveData);
    ASSERT_EQ(stereo.frameLength(), 3u);
    for (int c = 0; c < 2; ++c) {
        // Scaling back is exact too: 200 / 32768 returns to 200, and -1.0 to -32768, the lowest
        // 16-bit value.
        EXPECT_EQ(stereo.int16ChannelData()[c][0], 200);
        EXPECT_EQ(stereo.int16ChannelData()[c][1], -32768);
        EXPECT_EQ(stereo.int16ChannelData()[c][2], 16384);
    }
}

TEST(AVAudioConverter, ReportsStatusesOfThePullProtocol)
{
    const auto source = makeBuffer(48000, 1, testsupport::sineFrames(48000, 4800, {1000}, {0.5}));
    AVAudioConverter converter(source.format(), AVAudioFormat::standardFormat(16000, 1));
    AVAudioPCMBuffer out(converter.outputFormat(), 1000);
    std::optional<AudioError> error;

    // Nothing available yet: no frames, converter waits.
    auto status = converter.convert(out, error, [](std::uint32_t, AVAudioConverterInputStatus& s) {
        s = AVAudioConverterInputStatus::noDataNow;
        return static_cast<const AVAudioPCMBuffer*>(nullptr);
    });
    // Running dry is neither an error nor the end, so the same converter goes on with the next
    // callback.
    EXPECT_EQ(status, AVAudioConverterOutputStatus::inputRanDry);
    EXPECT_EQ(out.frameLength(), 0u);
    EXPECT_FALSE(error);

    // A callback that offers the same buffer on every request fills exactly the capacity.
    int requests = 0;
    status = converter.convert(out, error, [&](std::uint32_t, AVAudioConverterInputStatus& s) {
        ++requests;
        s = AVAudioConverterInputStatus::haveData;
        return &source;
    });
    EXPECT_EQ(status, AVAudioConverterOutputStatus::haveData);
    // At 3:1, 1000 output frames use about 3000 input frames, less than one source buffer of 4800.
    // How often the converter asks is left to it, hence only a lower bound on requests.
    EXPECT_EQ(out.frameLength(), 1000u);
    EXPECT_GE(requests, 1);

    // The end of the stream flushes and stays ended.
    status = converter.convert(out, error, [](std::uint32_t, AVAudioConverterInputStatus& s) {
        s = AVAudioConverterInputStatus::endOfStream;
        return static_cast<const AVAudioPCMBuffer*>(nullptr);
    });
    // The end is expected from a single call, so whatever is still held must fit the 1000 frames
    // of out.
    EXPECT_EQ(status, AVAudioConverterOutputStatus::endOfStream);
    status = converter.convert(out, error, [](std::uint32_t, AVAudioConverterInputStatus& s) {
        // Claiming data after the end must not reopen the stream; the call still reports
        // endOfStream with no frames.
        s = AVAudioConverterInputStatus::haveData;
        return static_cast<const AVAudioPCMBuffer*>(nullptr);
    });
    EXPECT_EQ(status, AVAudioConverterOutputStatus::endOfStream);
    EXPECT_EQ(out.frameLength(), 0u);

    // After reset the converter takes a new stream.
    converter.reset();
    const auto again = convertInChunks(converter, source, 0);
    EXPECT_NEAR(double(again.size()), 1600.0, 1.0);
}

TEST(AVAudioConverter, BuffersOfTheWrongFormatAreErrorsNotCrashes)
{
    AVAudioConverter converter(AVAudioFormat::standardFormat(48000, 2), AVAudioFormat::standardFormat(16000, 1));
    std::optional<AudioError> error;
    // The rate matches the converter's input; only the channel count is wrong.
    const auto mono48 = makeBuffer(48000, 1, std::vector<float>(100, 0.1f));
    AVAudioPCMBuffer out(converter.outputFormat(), 100);
    auto status = converter.convert(out, error, [&](std::uint32_t, AVAudioConverterInputStatus& s) {
        s = AVAudioConverterInputStatus::haveData;
        return &mono48;
    });
    EXPECT_EQ(status, AVAudioConverterOutputStatus::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), AudioError::Kind::invalidArgument);

    // The first buffer has the wrong rate, the second the right format but no room for a single
    // frame.
    for (const auto& wrongOut : {AVAudioPCMBuffer(AVAudioFormat::standardFormat(48000, 1), 100),
                                 AVAudioPCMBuffer(converter.outputFormat(), 0)}) {
        // convert writes into its target, and the loop variable is const, so a copy is used.
        AVAudioPCMBuffer target = wrongOut;
        status = converter.convert(target, error, [&](std::uint32_t, AVAudioConverterInputStatus& s) {
            s = AVAudioConverterInputStatus::noDataNow;
            return static_cast<const AVAudioPCMBuffer*>(nullptr);
        });
        EXPECT_EQ(status, AVAudioConverterOutputStatus::error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), AudioError::Kind::invalidArgument);
    }
}

// Empty audio at the same rate: nothing pending, nothing copied (a copy from the empty queue's
// null storage is undefined behaviour that the sanitizer build reports).
TEST(AVAudioConverter, EmptyAudioConvertsToNothing)
{
    for (std::uint32_t channels : {1u, 2u}) {
        AVAudioConverter converter(AVAudioFormat::standardFormat(16000, channels), AVAudioFormat::standardFormat(16000, 1));
        // The capacity is 16 but no frame length is set, so the buffer counts as empty. Two
        // channels cover the downmix, one channel the case of equal formats.
        const AVAudioPCMBuffer empty(AVAudioFormat::standardFormat(16000, channels), 16);
        EXPECT_TRUE(convertInChunks(converter, empty, 0).empty()) << channels;
    }
}
