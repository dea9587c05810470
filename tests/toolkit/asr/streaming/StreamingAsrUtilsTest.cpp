// Buffering helpers shared by the streaming engines.

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/audio/AVAudioFormat.h"
#include "toolkit/asr/streaming/StreamingAsrUtils.h"

using namespace sonexa;

// Checks the buffer helpers on plain vectors, with lambdas in place of a model. Flushing hands
// over exactly one chunk and empties the buffer only once the callback has returned. Appending
// adds 16 kHz mono samples behind those already waiting, converting other formats first.
TEST(StreamingAsrUtilsTest, FlushPadsAShortTailToOneChunkAndEmptiesTheBuffer) {
    struct Case {
        std::size_t pending;
        std::size_t processedNonZero;
    };
    // 1000 samples are followed by 1560 zeros; 3000 are cut at 2560, and the other 440 go when the
    // buffer is emptied.
    for (const Case c : {Case{1000, 1000}, Case{3000, 2560}}) {
        std::vector<float> pending(c.pending, 1.0f);
        std::vector<float> processed;
        EXPECT_TRUE(StreamingAsrUtils::flushFinalChunk(pending, 2560, [&](const std::vector<float>& chunk) { processed = chunk; }));
        ASSERT_EQ(processed.size(), 2560u) << c.pending;
        EXPECT_EQ(std::count(processed.begin(), processed.end(), 1.0f), static_cast<std::ptrdiff_t>(c.processedNonZero));
        EXPECT_TRUE(pending.empty());
    }
}

TEST(StreamingAsrUtilsTest, FlushOfNothingRunsNothingAndAFailureKeepsThePaddedSamples) {
    std::vector<float> pending;
    bool ran = false;
    EXPECT_FALSE(StreamingAsrUtils::flushFinalChunk(pending, 2560, [&](const std::vector<float>&) { ran = true; }));
    EXPECT_FALSE(ran);

    pending.assign(1000, 1.0f);
    EXPECT_THROW(StreamingAsrUtils::flushFinalChunk(pending, 2560,
                                                    [](const std::vector<float>&) { throw std::runtime_error("model"); }),
                 std::runtime_error);
    // The padding is written into the buffer before the callback runs, so after a throw the whole
    // chunk is still there for another try.
    EXPECT_EQ(pending.size(), 2560u);
}

TEST(StreamingAsrUtilsTest, AppendsTargetFormatBuffersAsTheyAreAndConvertsOthers) {
    const AudioConverter converter;
    std::vector<float> samples{0.5f};

    platform::AVAudioPCMBuffer mono(converter.targetFormat(), 4);
    mono.setFrameLength(4);
    for (int i = 0; i < 4; ++i) mono.floatChannelData()[0][i] = 0.25f * float(i);
    StreamingAsrUtils::appendAudio(mono, converter, samples);
    EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.0f, 0.25f, 0.5f, 0.75f}));

    const auto stereo48k = platform::AVAudioFormat(platform::AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, false);
    platform::AVAudioPCMBuffer loud(stereo48k, 4800);
    loud.setFrameLength(4800);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 4800; ++i) loud.floatChannelData()[ch][i] = 0.3f;
    StreamingAsrUtils::appendAudio(loud, converter, samples);
    // 4800 frames at 48 kHz last 0.1 s, or 1600 samples at 16 kHz, behind the 5 already present.
    // The margin of 2 allows for resampler rounding.
    EXPECT_NEAR(static_cast<double>(samples.size()), 5 + 1600, 2);
    // Taken mid-signal, away from the resampler's edges. Two channels at 0.3 stay at 0.3 when
    // mixed down, not 0.6.
    EXPECT_NEAR(samples[800], 0.3f, 0.02f);
}

TEST(StreamingAsrUtilsTest, ResetEmptiesBothListsAndTheCounter) {
    std::vector<float> a{1, 2}, b{3};
    std::int64_t counter = 7;
    StreamingAsrUtils::resetBuffers(a, b, counter);
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(counter, 0);
}
