/*
 * Drives streaming sessions and the engine's offline calls with tones whose pitch decides which
 * speaker is active. A session takes audio by pushes, commits a row once the model's delay of 4
 * frames has passed, and shows the rows still held back as a preview. Finalizing commits what is
 * left and closes the session, after which the result holds the whole logits. Row counts in the
 * tests follow from 800 samples per 100-ms frame.
 */
#include <gtest/gtest.h>

#include "platform/audio/WavWriter.h"
#include "testing/TempDir.h"
#include "tests/toolkit/diarization/streaming/StreamingVoices.h"
#include "tests/toolkit/diarization/streaming/lseend/LSEENDTestEngine.h"
#include "toolkit/diarization/streaming/lseend/LSEENDError.h"
#include "toolkit/diarization/streaming/lseend/LSEENDStreamingSession.h"

using namespace sonexa;
using streamingtest::voices;

TEST(LSEENDStreamingSessionTest, CommitsBehindTheDelayAndPreviewsAhead) {
    const auto engine = lseendtest::engine();
    auto session = engine->makeSession(8000);
    EXPECT_FALSE(session->pushAudio({}));
    EXPECT_EQ(session->totalInputSamples(), 0);

    // 3.2 s make 25600 samples, or 32 frames of 800.
    const auto audio = voices({{0, 0.4}, {lseendtest::low, 1.2}, {lseendtest::high, 1.2}, {0, 0.4}}, 8000, 0.3f);
    // 688 + 2 x 800 samples: three feature frames, all held back by the delay of 4.
    auto update = session->pushAudio(std::span(audio).first(2288));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->startFrame, 0);
    EXPECT_EQ(update->logits.rows, 0);
    EXPECT_EQ(update->previewStartFrame, 0);
    EXPECT_EQ(update->previewProbabilities.rows, 3);
    EXPECT_EQ(update->previewProbabilities.columns, 2);
    // 4688 = 688 + 5 x 800 samples give six feature frames: two are past the delay and committed
    // as rows 0 and 1, four are previewed from row 2.
    update = session->pushAudio(std::span(audio).subspan(2288, 2400));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->startFrame, 0);
    EXPECT_EQ(update->probabilities.rows, 2);
    EXPECT_EQ(update->previewStartFrame, 2);
    EXPECT_EQ(update->previewProbabilities.rows, 4);
    EXPECT_EQ(update->totalEmittedFrames, 2);
    EXPECT_DOUBLE_EQ(update->durationSeconds, 4688.0 / 8000);

    // Previewed rows are the rows committed later.
    std::vector<LSEENDMatrix> previews{update->previewLogits};
    std::vector<std::int64_t> previewStarts{update->previewStartFrame};
    for (std::size_t at = 4688; at < audio.size(); at += 700) {
        update = session->pushAudio(std::span(audio).subspan(at, std::min<std::size_t>(700, audio.size() - at)));
        // 700 samples can fall short of the next feature frame, and such a push returns no update.
        if (!update) continue;
        previews.push_back(update->previewLogits);
        previewStarts.push_back(update->previewStartFrame);
    }
    // Finalizing commits the rows the delay held back, so no preview remains.
    const auto last = session->finalize();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->previewProbabilities.rows, 0);
    const auto result = session->result();
    EXPECT_EQ(result.fullLogits.columns, 4);
    EXPECT_EQ(result.logits.columns, 2);
    EXPECT_EQ(result.logits.rows, 32);
    // The second bound keeps the comparison inside the final rows. The floats must match exactly,
    // as a preview is the same row given early.
    for (std::size_t i = 0; i < previews.size(); ++i)
        for (std::int64_t r = 0; r < previews[i].rows && previewStarts[i] + r < result.logits.rows; ++r)
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ(previews[i].element(r, c), result.logits.element(previewStarts[i] + r, c)) << i << " " << r;

    // Speaker 0 (low) speaks [4, 16), speaker 1 (high) [16, 28), in 100-ms frames.
    for (std::int64_t frame = 0; frame < result.probabilities.rows; ++frame) {
        // Frames 4, 16 and 28, the first after each change of sound, are left unchecked.
        const bool lowSpeaks = frame >= 5 && frame < 16, highSpeaks = frame >= 17 && frame < 28;
        if (lowSpeaks) {
            EXPECT_GT(result.probabilities.element(frame, 0), 0.5f) << frame;
        }
        if (highSpeaks) {
            EXPECT_GT(result.probabilities.element(frame, 1), 0.5f) << frame;
        }
        if (frame < 4 || frame >= 29) {
            EXPECT_LT(result.probabilities.element(frame, 0) + result.probabilities.element(frame, 1), 0.1f) << frame;
        }
    }

    // A second finalize has nothing to give and does not throw, unlike a push.
    EXPECT_FALSE(session->finalize());
    try {
        session->pushAudio(audio);
        ADD_FAILURE() << "no error";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::unsupportedAudio);
        EXPECT_EQ(error.message(), "Streaming session already finalized.");
    }
}

TEST(LSEENDStreamingSessionTest, FlushPaddingAndEmptyStreams) {
    const auto engine = lseendtest::engine();
    auto session = engine->makeSession(8000);
    // With no audio there is no last update, yet the session still closes.
    EXPECT_FALSE(session->finalize());
    EXPECT_TRUE(session->isFinalized());
    const auto empty = session->result();
    EXPECT_EQ(empty.logits.rows, 0);
    // The column counts are kept even when there are no rows.
    EXPECT_EQ(empty.fullLogits.columns, 4);
    EXPECT_EQ(empty.logits.columns, 2);
    EXPECT_EQ(empty.durationSeconds, 0.0);

    auto counting = engine->makeSession(8000);
    counting->pushAudio(std::vector<float>(12345, 0.0f));
    // 15 frames need 12000 samples, which 12345 already cover, so there is no padding. Below, 16
    // frames need 12800, 400 more than the 12400 given.
    EXPECT_EQ(counting->finalizationPadding(15), 0);
    auto more = engine->makeSession(8000);
    more->pushAudio(std::vector<float>(12400, 0.0f));
    EXPECT_EQ(more->finalizationPadding(16), 400);
    // The frame count times 800 would overflow 64 bits; the call must throw, not wrap.
    EXPECT_THROW(more->finalizationPadding(std::numeric_limits<std::int64_t>::max() / 10), LSEENDError);
    EXPECT_EQ(more->finalizationPadding(0), 0);

    try {
        // A session takes the model's own rate alone, while infer() also accepts 16000 Hz audio.
        engine->makeSession(16000);
        ADD_FAILURE() << "no error";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.message(), "Stateful LS-EEND streaming expects 8000 Hz audio, received 16000 Hz.");
    }
}

TEST(LSEENDStreamingSessionTest, OfflineDrivers) {
    const auto engine = lseendtest::engine();
    try {
        engine->infer(std::vector<float>(100), 0);
        ADD_FAILURE() << "no error";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.message(), "Invalid sample rate 0.");
    }
    const auto audio = voices({{0, 0.4}, {lseendtest::high, 0.8}}, 8000, 0.3f);
    const auto at16k = voices({{0, 0.4}, {lseendtest::high, 0.8}}, 16000, 0.3f);
    const auto result = engine->infer(audio, 8000);
    EXPECT_EQ(result.logits.rows, 12);
    // 1.2 s are 12 frames at either rate.
    EXPECT_EQ(engine->infer(at16k, 16000).logits.rows, 12);
    EXPECT_DOUBLE_EQ(result.durationSeconds, 1.2);

    testsupport::TempDir dir;
    const auto tenThousand = voices({{0, 0.25}, {lseendtest::low, 1.0}}, 8000, 0.3f);
    ASSERT_EQ(tenThousand.size(), 10000u);
    platform::WavWriter::writeFile(dir / "clip.wav", tenThousand.data(), tenThousand.size(), 8000, 1);
    EXPECT_EQ(engine->inferFile(dir / "clip.wav").logits.rows, engine->infer(tenThousand, 8000).logits.rows);
    const auto simulated = engine->simulateStreaming(dir / "clip.wav", 0.5);
    ASSERT_EQ(simulated.updates.size(), 4u);
    // Chunks of 0.5 s end at 0.5, 1.0 and 1.25 s, the last one short. The fourth update is the
    // flush, which adds no audio and so repeats 1.25.
    const double seconds[] = {0.5, 1.0, 1.25, 1.25};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(simulated.updates[i].chunkIndex, std::int64_t(i + 1));
        EXPECT_DOUBLE_EQ(simulated.updates[i].bufferSeconds, seconds[i]);
        EXPECT_EQ(simulated.updates[i].flush, i == 3);
    }
    EXPECT_EQ(simulated.updates[3].totalFramesEmitted, simulated.result.logits.rows);
}
