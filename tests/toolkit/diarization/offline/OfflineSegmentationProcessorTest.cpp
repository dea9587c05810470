/*
 * Runs the segmentation processor over in-memory audio with generated models and checks how it
 * cuts windows, batches them, decodes speakers and reports trouble. The windows last 10 s at 16
 * kHz and by default start 2 s apart; each yields 589 frames of seven class scores, decoded into
 * three local speakers. A probe model whose output is a digest of its input samples shows that
 * every window got the right audio. The pooled buffer counts reveal which batch sizes were run.
 */
#include <cmath>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/Cancellation.h"
#include "testing/Voices.h"
#include "tests/toolkit/diarization/offline/OfflineModels.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/diarization/offline/OfflineSegmentationProcessor.h"

using namespace sonexa;

namespace {

// Samples that are exact in float sums: multiples of 1/1024 in [-0.047, 0.047].
std::vector<float> rampAudio(std::size_t count) {
    std::vector<float> audio(count);
    // The remainder is cast to int before 48 is taken off, as the subtraction would wrap in
    // std::size_t. The values repeat every 97 samples, and since 32000 is no multiple of 97,
    // neighbouring windows start at different points of the pattern and a misplaced read shows up.
    for (std::size_t i = 0; i < count; ++i) audio[i] = static_cast<float>(static_cast<int>((i * 7919) % 97) - 48) / 1024.0f;
    return audio;
}

// Log-softmax rows the probe model's window digest must give for a window starting at `start`.
std::vector<std::vector<float>> expectedDigest(const std::vector<float>& audio, std::size_t start) {
    std::vector<std::vector<float>> rows(589, std::vector<float>(7));
    for (std::size_t f = 0; f < 589; ++f) {
        float scores[7];
        float largest = -INFINITY;
        for (std::size_t c = 0; c < 7; ++c) {
            float sum = 0;
            for (std::size_t i = 0; i < 38; ++i) {
                // Each frame and class sums its own 38 samples: frame 1, class 2 starts at 38 * (7
                // + 2) = 342. All of them together cover 589 * 7 * 38 = 156674 of the window's
                // 160000 samples.
                const std::size_t at = start + 38 * (7 * f + c) + i;
                // Samples past the end count as silence, because the last windows reach beyond the
                // audio.
                sum += at < audio.size() ? audio[at] : 0.0f;
            }
            scores[c] = sum;
            largest = std::max(largest, sum);
        }
        // Taking the largest score off first keeps every exponent at or below zero, so nothing
        // overflows; log(total) + largest is then the log of the full sum.
        float total = 0;
        for (float s : scores) total += std::exp(s - largest);
        for (std::size_t c = 0; c < 7; ++c) rows[f][c] = scores[c] - (largest + std::log(total));
    }
    return rows;
}

} // namespace

TEST(OfflineSegmentationProcessorTest, RollingReadsGiveTheWindowsFullReadsWould) {
    const auto probe = testsupport::offlineModel("Segmentation", testsupport::kOfflineProbes);
    // A window starts every 32000 samples as long as audio is left: 1200000 / 32000 = 37.5,
    // rounded up to 38. The last one starts at 74 s and holds 1 s of real audio.
    const std::vector<float> audio = rampAudio(16000 * 75); // 38 windows: batches of 32 and 6
    const ArrayAudioSampleSource source(audio);
    OfflineDiarizerConfig config;
    std::vector<std::int64_t> delivered;
    const OfflineSegmentationProcessor processor;
    const auto output = processor.segmentStream(source, *probe, config, [&](const SegmentationChunk& chunk) {
        delivered.push_back(chunk.chunkIndex);
        // Returning false asks for further chunks, so all 38 must be delivered.
        return false;
    });
    ASSERT_EQ(output.numChunks, 38);
    EXPECT_EQ(delivered.size(), 38u);
    for (std::size_t w = 0; w < 38; ++w) {
        EXPECT_DOUBLE_EQ(output.chunkOffsets[w], 2.0 * static_cast<double>(w));
        const auto expected = expectedDigest(audio, w * 32000);
        // Every 29th frame, 0 to 580, is enough to cover the window from end to end while keeping
        // the test quick.
        for (std::size_t f = 0; f < 589; f += 29)
            for (std::size_t c = 0; c < 7; ++c)
                ASSERT_NEAR(output.logProbs[w][f][c], expected[f][c], 1e-4) << "window " << w << " frame " << f;
    }
    // Warm-up, a batch of 32 and one of 6: three pooled inputs.
    EXPECT_EQ(processor.memoryOptimizer().pooledBufferCount(), 3u);
}

TEST(OfflineSegmentationProcessorTest, WindowCountsAndBatches) {
    const auto model = testsupport::offlineModel("Segmentation");
    struct Case {
        const char* name;
        std::size_t samples;
        double stepRatio;
        std::int64_t chunks;
        double lastOffset;
        std::size_t pooled; // the warm-up plus one input per batch size
    };
    // The counts round up: 400000 samples at a step of 32000 give 12.5, so 13 windows with the
    // last at 12 * 2 = 24 s. With a ratio of 1.0 the step is 160000, which gives 2.5, so 3 windows
    // with the last at 20 s.
    const Case cases[] = {
        {"one sample", 1, 0.2, 1, 0.0, 2},
        {"25 s in one batch", 400000, 0.2, 13, 24.0, 2},
        {"33 windows: 32 + 1", 32000 * 33, 0.2, 33, 64.0, 3},
        {"windows without overlap", 400000, 1.0, 3, 20.0, 2},
    };
    for (const Case& c : cases) {
        const ArrayAudioSampleSource source(std::vector<float>(c.samples, 0.0f));
        OfflineDiarizerConfig config;
        config.segmentation.stepRatio = c.stepRatio;
        // A new processor for each case, so that buffers pooled by an earlier one don't add to the
        // count.
        const OfflineSegmentationProcessor processor;
        const auto output = processor.segmentStream(source, *model, config);
        EXPECT_EQ(output.numChunks, c.chunks) << c.name;
        EXPECT_EQ(output.chunkOffsets.size(), static_cast<std::size_t>(c.chunks)) << c.name;
        EXPECT_EQ(output.chunkOffsets.back(), c.lastOffset) << c.name;
        EXPECT_EQ(output.numFrames, 589) << c.name;
        EXPECT_EQ(output.numSpeakers, 3) << c.name;
        EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589) << c.name;
        EXPECT_EQ(processor.memoryOptimizer().pooledBufferCount(), c.pooled) << c.name;
    }
}

TEST(OfflineSegmentationProcessorTest, DecodesVoicesIntoLocalSpeakers) {
    const auto model = testsupport::offlineModel("Segmentation");
    // One voice alone, a pause, the other voice alone, a pause, then both at once, all inside the
    // first 10-s window.
    std::vector<float> audio;
    testsupport::addVoice(audio, 110, 0.0, 3.0);
    testsupport::addVoice(audio, 260, 4.0, 7.0);
    testsupport::addVoice(audio, 110, 8.0, 10.0);
    testsupport::addVoice(audio, 260, 8.0, 10.0);
    const ArrayAudioSampleSource source(audio);
    std::vector<SegmentationChunk> chunks;
    const auto output = OfflineSegmentationProcessor().segmentStream(source, *model, OfflineDiarizerConfig(),
                                                                    [&](const SegmentationChunk& chunk) {
                                                                        chunks.push_back(chunk);
                                                                        return true; // one is enough
                                                                    });
    ASSERT_EQ(chunks.size(), 1u);
    // The audio lasts 10 s, so windows start at 0, 2, 4, 6 and 8 s. Returning true ends the
    // callbacks, not the segmentation.
    EXPECT_EQ(output.numChunks, 5); // the rest is still gathered
    const auto& weights = output.speakerWeights[0];
    // Maps a time in the first window to its frame: 1.5 s is 1.5 * 589 / 10 = 88.35, so frame 88.
    const auto frameAt = [](double seconds) { return static_cast<std::size_t>(seconds * 589 / 10); };
    EXPECT_EQ(weights[frameAt(1.5)], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(weights[frameAt(3.5)], (std::vector<float>{0, 0, 0}));
    // The second voice gets a slot of its own instead of reusing the first one, which is silent by
    // now.
    EXPECT_EQ(weights[frameAt(5.5)], (std::vector<float>{0, 1, 0}));
    EXPECT_EQ(weights[frameAt(9.0)], (std::vector<float>{1, 1, 0})); // class 4: the pair
    // The winner's probability is far above 0.99; log-probabilities are normalised.
    EXPECT_GT(std::exp(output.logProbs[0][frameAt(1.5)][1]), 0.99f);
    float total = 0;
    for (float logProb : output.logProbs[0][frameAt(9.0)]) total += std::exp(logProb);
    EXPECT_NEAR(total, 1.0f, 1e-5);
    // The callback must see the same decoded weights that end up in the gathered output.
    EXPECT_EQ(chunks[0].speakerWeights, weights);
}

TEST(OfflineSegmentationProcessorTest, EmptySourcesAndCancellation) {
    const auto model = testsupport::offlineModel("Segmentation");
    bool called = false;
    const ArrayAudioSampleSource empty({});
    try {
        OfflineSegmentationProcessor().segmentStream(empty, *model, OfflineDiarizerConfig(), [&](const SegmentationChunk&) {
            called = true;
            return false;
        });
        // Reached if nothing was thrown: an empty source must raise an error, not return an output
        // without windows.
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
    // The error has to come before any chunk is delivered.
    EXPECT_FALSE(called);

    std::stop_source stop;
    // The stop is requested before the call, so the outcome doesn't depend on timing. The audio
    // itself is long enough to give a window, which leaves the token as the reason for the throw.
    stop.request_stop();
    const ArrayAudioSampleSource source(std::vector<float>(16000, 0.0f));
    EXPECT_THROW(OfflineSegmentationProcessor().segmentStream(source, *model, OfflineDiarizerConfig(), {}, stop.get_token()),
                 platform::CancellationError);
}
