/*
 * Checks the small value types of the streaming diarizer: timeline configuration, segments,
 * speakers, chunk results and error texts. Most expected numbers come from one conversion, seconds
 * divided by the frame duration and rounded to whole frames, here mostly with frames of 0.08 s.
 * The segment tests settle equality, order, overlap and merging; the speaker tests build on
 * segments and follow them from the tentative list to the finalized one.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "toolkit/diarization/streaming/DiarizerChunkResult.h"
#include "toolkit/diarization/streaming/DiarizerSegment.h"
#include "toolkit/diarization/streaming/DiarizerSpeaker.h"
#include "toolkit/diarization/streaming/DiarizerTimelineConfig.h"
#include "toolkit/diarization/streaming/DiarizerTimelineError.h"

using namespace sonexa;

TEST(DiarizerTimelineConfigTest, DefaultsAndConstructionForms) {
    const auto standard = DiarizerTimelineConfig::defaultConfig();
    EXPECT_EQ(standard.numSpeakers, 4);
    EXPECT_EQ(standard.frameDurationSeconds, 0.08f);
    EXPECT_EQ(standard.onsetThreshold, 0.5f);
    EXPECT_EQ(standard.offsetThreshold, 0.5f);
    EXPECT_EQ(standard.onsetPadFrames + standard.offsetPadFrames + standard.minFramesOn + standard.minFramesOff, 0);
    EXPECT_FALSE(standard.maxStoredFrames);
    EXPECT_EQ(standard.activityType, DiarizerActivityType::sigmoids);

    // Fields left out take this form's own defaults: one speaker here, where defaultConfig() has
    // four.
    const auto frames = DiarizerTimelineConfig::inFrames({.onsetPadFrames = 2, .maxStoredFrames = 5});
    EXPECT_EQ(frames.numSpeakers, 1);
    EXPECT_EQ(frames.frameDurationSeconds, 0.08f);
    EXPECT_EQ(frames.onsetPadFrames, 2);
    EXPECT_EQ(frames.maxStoredFrames, 5);

    // 0.12 s of 0.08-s frames is 1.5 frames, rounded away from zero.
    const auto seconds = DiarizerTimelineConfig::inSeconds(
        {.numSpeakers = 3, .onsetPadSeconds = 0.12f, .offsetPadSeconds = 0.2f, .minDurationOnSeconds = 0.04f});
    EXPECT_EQ(seconds.numSpeakers, 3);
    EXPECT_EQ(seconds.onsetPadFrames, 2);
    // 0.2 / 0.08 = 2.5 becomes 3 frames, and 0.04 / 0.08 = 0.5 becomes 1.
    EXPECT_EQ(seconds.offsetPadFrames, 3);
    EXPECT_EQ(seconds.minFramesOn, 1);

    // Nothing is validated.
    const auto odd = DiarizerTimelineConfig::inFrames(
        {.numSpeakers = -2, .frameDurationSeconds = 0.0f, .onsetThreshold = 0.1f, .offsetThreshold = 0.9f});
    // The values come back as given, even with a negative speaker count and an offset threshold
    // above the onset threshold.
    EXPECT_EQ(odd.numSpeakers, -2);
    EXPECT_EQ(odd.onsetThreshold, 0.1f);
}

TEST(DiarizerTimelineConfigTest, SecondsViewsRoundToFrames) {
    auto config = DiarizerTimelineConfig::defaultConfig();
    config.setOnsetPadSeconds(0.2f);
    EXPECT_EQ(config.onsetPadFrames, 3);
    // Just the frame count is stored, so 0.2 s goes in as 3 frames and reads back as 3 * 0.08 =
    // 0.24 s.
    EXPECT_FLOAT_EQ(config.onsetPadSeconds(), 0.24f);
    config.setMinDurationOffSeconds(0.039f);
    // 0.039 / 0.08 = 0.4875 is just under half a frame and rounds to 0, which amounts to no
    // minimum.
    EXPECT_EQ(config.minFramesOff, 0);

    // A zero frame duration gives no finite quotient: it saturates instead of being undefined.
    EXPECT_EQ(secondsToFrames(1.0f, 0.0f), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(secondsToFrames(-1.0f, 0.0f), std::numeric_limits<std::int64_t>::min());
    // 0 / 0 is NaN, which has no sign to saturate towards, so it becomes 0.
    EXPECT_EQ(secondsToFrames(0.0f, 0.0f), 0);
    // -1.5 frames go to -2: halves round away from zero on the negative side too.
    EXPECT_EQ(secondsToFrames(-0.12f, 0.08f), -2);
}

TEST(DiarizerTimelineConfigTest, LogitActivityIsClampedAndFinite) {
    const float high = activityTransform(DiarizerActivityType::logits, 1.0f);
    const float low = activityTransform(DiarizerActivityType::logits, 0.0f);
    EXPECT_TRUE(std::isfinite(high));
    // 1.0 is clamped to 0.999999 first, since the logit of 1 is infinite; the result is about
    // 13.8. The expected value is computed in float as well, because 1 - 0.999999f is visibly
    // rounded.
    EXPECT_NEAR(high, std::log(0.999999f / (1 - 0.999999f)), 1e-3);
    EXPECT_NEAR(low, std::log(0.000001f / (1 - 0.000001f)), 1e-3);
    EXPECT_FLOAT_EQ(activityTransform(DiarizerActivityType::logits, 0.5f), 0.0f);
    // The clamp must not turn a NaN into an ordinary activity.
    EXPECT_TRUE(std::isnan(activityTransform(DiarizerActivityType::logits, NAN)));
    EXPECT_EQ(activityTransform(DiarizerActivityType::sigmoids, 0.3f), 0.3f);
}

TEST(DiarizerSegmentTest, EqualityOrderAndOverlap) {
    DiarizerSegment a(1, 10, 20, true, 0.08f, 0.9f);
    DiarizerSegment b(1, 10, 20, false, 0.1f, 0.1f);
    DiarizerSegment c(0, 10, 20, false, 0.08f, 0.5f);
    EXPECT_NE(a.id, b.id);
    // Equality looks at speaker and frames; the id, the finalized flag, the frame duration and the
    // activity all differ here.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Order goes by start, then end, then speaker. Here the frames tie and speaker 0 comes first;
    // below, start 5 beats start 10 despite the later end, and end 15 beats end 20.
    EXPECT_LT(c, a);
    EXPECT_LT(DiarizerSegment(3, 5, 30, false, 0.08f, 0), c);
    EXPECT_LT(DiarizerSegment(3, 10, 15, false, 0.08f, 0), c);

    // Segments that share the boundary frame 10 count as overlapping; a start at 11 leaves them
    // apart.
    EXPECT_TRUE(DiarizerSegment(0, 0, 10, false, 0.08f, 0).overlaps(DiarizerSegment(0, 10, 15, false, 0.08f, 0)));
    EXPECT_FALSE(DiarizerSegment(0, 0, 10, false, 0.08f, 0).overlaps(DiarizerSegment(0, 11, 15, false, 0.08f, 0)));

    EXPECT_EQ(DiarizerSegment(3, 0, 1, false, 0.08f, 0).speakerLabel(), "Speaker 3");
    const auto seconds = DiarizerSegment::fromSeconds(0, 0.12f, 0.8f, false, 0.08f, 0);
    // 0.12 / 0.08 = 1.5 rounds to frame 2 and 0.8 / 0.08 is 10, so the start reads back as 0.16 s,
    // not 0.12 s.
    EXPECT_EQ(seconds.startFrame, 2);
    EXPECT_EQ(seconds.endFrame, 10);
    EXPECT_EQ(seconds.frameCount(), 8);
    EXPECT_FLOAT_EQ(seconds.duration(), 0.64f);
    EXPECT_FLOAT_EQ(seconds.startTime(), 0.16f);
}

TEST(DiarizerSegmentTest, MergeWeighsActivityByLength) {
    DiarizerSegment a(0, 0, 10, true, 0.08f, 0.8f);
    const DiarizerSegment b(2, 20, 25, false, 0.08f, 0.5f);
    const auto id = a.id;
    a.merge(b);
    EXPECT_EQ(a.startFrame, 0);
    EXPECT_EQ(a.endFrame, 25);
    // (10 * 0.8 + 5 * 0.5) / 15 = 0.7. The weights are the two lengths before merging, so the gap
    // from 10 to 20 joins the span but doesn't lower the activity.
    EXPECT_NEAR(a.activity, 0.7f, 1e-6);
    EXPECT_EQ(a.id, id);
    // The segment merged into keeps its id, speaker and finalized flag, even though b belongs to
    // speaker 2.
    EXPECT_EQ(a.speakerIndex, 0);
    EXPECT_TRUE(a.isFinalized);

    DiarizerSegment empty(0, 5, 5, false, 0.08f, 0.9f);
    empty.merge(DiarizerSegment(0, 7, 7, false, 0.08f, 0.9f));
    EXPECT_EQ(empty.startFrame, 5);
    EXPECT_EQ(empty.endFrame, 7);
    // Both segments have no frames, so there is no weight to divide by, and the activity becomes 0
    // instead of NaN.
    EXPECT_EQ(empty.activity, 0.0f);

    // Extending can only widen a segment: 6 lies inside 5 to 7 and changes neither end, whereas 9
    // and 1 stretch it to 8 frames.
    empty.extendEnd(6);
    empty.extendStart(6);
    EXPECT_EQ(empty.endFrame, 7);
    EXPECT_EQ(empty.startFrame, 5);
    empty.extendEnd(9);
    empty.extendStart(1);
    EXPECT_EQ(empty.frameCount(), 8);
}

TEST(DiarizerSpeakerTest, ListsAndCounts) {
    DiarizerSpeaker speaker(platform::UUID::random(), 2);
    EXPECT_EQ(speaker.displayName(), "Speaker 2");
    EXPECT_FALSE(speaker.popLatestSegment());
    EXPECT_FALSE(speaker.hasSegments());

    // The finalized flag decides which list a segment joins: 10 finalized frames here, then 2 + 3
    // = 5 tentative ones, 15 in all.
    speaker.appendSegment(DiarizerSegment(2, 0, 10, true, 0.08f, 1));
    speaker.appendSegment(DiarizerSegment(2, 20, 22, false, 0.08f, 1));
    speaker.appendSegment(DiarizerSegment(2, 30, 33, false, 0.08f, 1));
    EXPECT_EQ(speaker.segmentCount(), 3u);
    EXPECT_EQ(speaker.speechFrameCount(), 15);
    EXPECT_EQ(speaker.tentativeSpeechFrameCount(), 5);
    EXPECT_FLOAT_EQ(speaker.finalizedSpeechDuration(), 0.8f);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 30);

    // 3 is the shortest length kept: 20 to 22 has 2 frames and is dropped, 30 to 33 has exactly 3
    // and stays. With false, the survivor moves to the finalized list but its own flag is left
    // unset.
    speaker.finalizeTentativeSegments(3, false);
    const auto finalized = speaker.finalizedSegments();
    ASSERT_EQ(finalized.size(), 2u);
    EXPECT_EQ(finalized[1].startFrame, 30);
    EXPECT_FALSE(finalized[1].isFinalized);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0u);

    // With the tentative list empty, the latest segment is the last finalized one.
    EXPECT_EQ(speaker.popLatestSegment()->startFrame, 30);
    speaker.setName("Ann");
    EXPECT_EQ(speaker.displayName(), "Ann");
    // The segment from 0 to 10 is still there after the pop, so this does have something to clear.
    speaker.clearSegments();
    EXPECT_FALSE(speaker.hasSegments());
}

TEST(DiarizerChunkResultTest, OutOfRangeReadsAreZero) {
    // Values are stored frame by frame with one per speaker, so four values for two speakers are
    // the frames {0.1, 0.2} and {0.3, 0.4}. The end frame is exclusive: 5 + 2 = 7.
    DiarizerChunkResult chunk{{0.1f, 0.2f, 0.3f, 0.4f}, 2, 5, {0.9f, 0.8f}, 1};
    EXPECT_EQ(chunk.finalizedEndFrame(), 7);
    EXPECT_EQ(chunk.finalizedPrediction(1, 1, 2), 0.4f);
    EXPECT_EQ(chunk.finalizedPrediction(0, 2, 2), 0.0f);
    // Speaker 2 doesn't exist, yet its flat index 0 * 2 + 2 falls on 0.3, so the speaker has to be
    // checked on its own and not just the index.
    EXPECT_EQ(chunk.finalizedPrediction(2, 0, 2), 0.0f);
    EXPECT_EQ(chunk.tentativePrediction(1, 0, 2), 0.8f);
    EXPECT_EQ(chunk.tentativePrediction(0, 1, 2), 0.0f);
}

TEST(DiarizerTimelineErrorTest, Descriptions) {
    // The value count comes first and the speaker count second, as in the message.
    EXPECT_STREQ(DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedFinalizedPredictions, 7, 4).what(),
                 "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    EXPECT_STREQ(DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedTentativePredictions, 5, 2).what(),
                 "The number of tentative predictions (5) isn't a multiple of the speaker count (2).");
}
