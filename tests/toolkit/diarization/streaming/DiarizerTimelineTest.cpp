/*
 * Feeds small hand-made activity arrays into a DiarizerTimeline and checks the half-open frame
 * ranges, counters and speaker slots that come out. addPredictions takes finalized frames, which
 * stay, and tentative frames, which the next call replaces. A closed segment becomes final only
 * when its padded end lies before a horizon, which trails the finalized frames by both pads and
 * minFramesOff; until then it is listed as tentative. Open speech and held segments carry over
 * from call to call, so the order of the chunks within a test matters.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/diarization/streaming/DiarizerTimeline.h"

using namespace sonexa;

namespace {

struct Range {
    std::int64_t start, end;
    // Lets EXPECT_EQ compare whole vectors of ranges in one step, so a missing, extra or shifted
    // segment fails the same check.
    bool operator==(const Range&) const = default;
};

// Found by argument-dependent lookup when gtest prints a failed comparison, which then shows
// ranges such as [2, 13) instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Range& r) { return out << "[" << r.start << ", " << r.end << ")"; }

// Reduces segments to their frame bounds and keeps their order, so the expectations fix the order
// of the segments as well. Activity, speaker and finalized flag are dropped here and need checks
// of their own.
std::vector<Range> ranges(const std::vector<DiarizerSegment>& segments) {
    std::vector<Range> out;
    for (const auto& s : segments) out.push_back({s.startFrame, s.endFrame});
    return out;
}

// Overrides numSpeakers whatever the caller passed, so that one value is exactly one frame and the
// arrays in the tests can be read as time lines.
DiarizerTimelineConfig oneSpeaker(DiarizerTimelineConfig::InFrames settings = {}) {
    settings.numSpeakers = 1;
    return DiarizerTimelineConfig::inFrames(settings);
}

// Frame-major values of two speakers from per-speaker activity over `frames` frames.
std::vector<float> twoSpeakers(std::int64_t frames, const std::vector<Range>& first, const std::vector<Range>& second,
                               std::int64_t offset = 0) {
    // The ranges hold absolute frame numbers while the array starts at `offset`, so a range must
    // lie within [offset, offset + frames) or the write leaves the array. With offset 20, frame 21
    // of the second speaker lands at (21 - 20) * 2 + 1 = 3.
    std::vector<float> values(std::size_t(frames * 2), 0.0f);
    for (int s = 0; s < 2; ++s)
        for (const Range& r : s == 0 ? first : second)
            for (std::int64_t f = r.start; f < r.end; ++f) values[std::size_t((f - offset) * 2 + s)] = 0.9f;
    return values;
}

} // namespace

// Runs each case through a fresh timeline as one finalized chunk. The arrays end in a frame below
// the offset threshold because speech still open at the end would not be reported as finalized.
TEST(DiarizerTimelineTest, SegmentDetectionCases) {
    struct Case {
        const char* name;
        DiarizerTimelineConfig::InFrames settings;
        std::vector<float> values;
        std::vector<Range> finalized;
    };
    // The zeros after the onset pad case matter: its 8 frames less the pad of 2 put the horizon at
    // 6, past the segment end 3. With only the first four frames the horizon would be 2 and the
    // segment would be held as tentative. The pad itself would start the segment at 1 - 2 = -1,
    // hence the clamp to 0.
    const Case cases[] = {
        {"one segment", {}, {0.0f, 0.9f, 0.9f, 0.2f}, {{1, 3}}},
        {"onset threshold is strict", {}, {0.5f, 0.5f, 0.0f}, {}},
        {"offset threshold keeps speech", {}, {0.9f, 0.5f, 0.5f, 0.1f}, {{0, 3}}},
        {"NaN ends speech and never starts it", {}, {0.9f, NAN, NAN, 0.9f, 0.0f}, {{0, 1}, {3, 4}}},
        {"hysteresis", {.onsetThreshold = 0.6f, .offsetThreshold = 0.4f}, {0.7f, 0.5f, 0.5f, 0.3f}, {{0, 3}}},
        {"onset pad stops at frame 0", {.onsetPadFrames = 2}, {0.0f, 0.9f, 0.9f, 0.0f, 0, 0, 0, 0}, {{0, 3}}},
        {"two frames are not longer than minFramesOn 2", {.minFramesOn = 2}, {0.9f, 0.9f, 0.0f}, {}},
        {"three frames are", {.minFramesOn = 2}, {0.9f, 0.9f, 0.9f, 0.0f}, {{0, 3}}},
    };
    for (const Case& c : cases) {
        DiarizerTimeline timeline(oneSpeaker(c.settings));
        const auto update = timeline.addPredictions(c.values, {});
        EXPECT_EQ(ranges(update.finalizedSegments), c.finalized) << c.name;
        if (!c.finalized.empty()) {
            EXPECT_TRUE(update.finalizedSegments.front().isFinalized) << c.name;
        }
    }

    DiarizerTimeline timeline(oneSpeaker());
    const auto update = timeline.addPredictions({0.0f, 0.9f, 0.9f, 0.2f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    // The mean covers the two speech frames only; counting the closing 0.2 as well would give
    // about 0.67.
    EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, 0.9f);
    EXPECT_EQ(update.finalizedSegments[0].speakerIndex, 0);
    EXPECT_EQ(update.finalizedSegments[0].frameDurationSeconds, 0.08f);
}

// Puts the second onset on either side of the minFramesOff limit of 3. Speech ends at 20, so an
// onset at 23 leaves a gap of exactly 3, which is bridged, and one at 24 leaves 4, which is not.
// The 40 frames place the horizon at 37, so both outcomes are already final.
TEST(DiarizerTimelineTest, GapBridgingContinuesTheLastSegment) {
    for (const auto& [onset, expected] :
         std::vector<std::pair<int, std::vector<Range>>>{{23, {{10, 26}}}, {24, {{10, 20}, {24, 27}}}}) {
        DiarizerTimeline timeline(oneSpeaker({.minFramesOff = 3}));
        std::vector<float> values(40, 0.0f);
        for (int f = 10; f < 20; ++f) values[f] = 0.8f;
        // Gives the second part 0.6, 0.7 and 0.8, different from the first part's 0.8, so that the
        // merged activity shows whether the frames of both parts were weighted by count.
        for (int f = onset; f < onset + 3; ++f) values[f] = 0.6f + 0.1f * float(f - onset);
        timeline.addPredictions(values, {});
        const auto speaker = timeline.speakers().at(0);
        EXPECT_EQ(ranges(speaker->finalizedSegments()), expected) << onset;
        if (expected.size() == 1) {
            // Counted frames of both parts, the gap excluded: (10 x 0.8 + 0.6 + 0.7 + 0.8) / 13.
            EXPECT_NEAR(speaker->finalizedSegments()[0].activity, (8.0f + 2.1f) / 13.0f, 1e-5);
        }
    }
}

TEST(DiarizerTimelineTest, SegmentsEndingAtTheHorizonStayTentative) {
    // Pads 1 and 2 and minFramesOff 3 over 20 finalized frames: the horizon is 14.
    DiarizerTimeline timeline(DiarizerTimelineConfig::inFrames(
        {.numSpeakers = 2, .onsetPadFrames = 1, .offsetPadFrames = 2, .minFramesOff = 3}));
    // The two speakers differ by one frame to hit both sides of the horizon, 20 - 1 - 2 - 3 = 14.
    // Speech [3, 11) is padded to [2, 13) and 13 lies before 14, so it is final. Speech [3, 12) is
    // padded to [2, 14), and an end equal to the horizon is not enough.
    const auto update = timeline.addPredictions(twoSpeakers(20, {{3, 11}}, {{3, 12}}), {});
    EXPECT_EQ(ranges(update.finalizedSegments), (std::vector<Range>{{2, 13}}));
    ASSERT_EQ(ranges(update.tentativeSegments), (std::vector<Range>{{2, 14}}));
    EXPECT_FALSE(update.tentativeSegments[0].isFinalized);
    EXPECT_EQ(update.tentativeSegments[0].speakerIndex, 1);
}

// A segment closed at or past the horizon used to sit only in the tentative list, which the next
// chunk empties: it was lost, and continuing it deleted the speaker's last finalized segment.
TEST(DiarizerTimelineTest, HeldSegmentIsFinalizedLaterOrContinuedWithoutLosingOthers) {
    // The pads turn speech [1, 3) into [0, 5) and [10, 15) into [9, 17). The padded gap of 9 - 5 =
    // 4 frames exceeds minFramesOff, so the two stay separate and the speaker has one final and
    // one held segment at the same time.
    const auto config = DiarizerTimelineConfig::inFrames(
        {.numSpeakers = 2, .onsetPadFrames = 1, .offsetPadFrames = 2, .minFramesOff = 3});
    // Speaker 0: [0, 5) is final, [9, 17) ends past the horizon 14 and is held.
    const auto firstChunk = twoSpeakers(20, {{1, 3}, {10, 15}}, {});

    {
        DiarizerTimeline timeline(config);
        auto update = timeline.addPredictions(firstChunk, {});
        EXPECT_EQ(ranges(update.finalizedSegments), (std::vector<Range>{{0, 5}}));
        EXPECT_EQ(ranges(update.tentativeSegments), (std::vector<Range>{{9, 17}}));
        // Silence follows: the held segment can no longer grow and becomes final.
        update = timeline.addPredictions(twoSpeakers(20, {}, {}, 20), {});
        // With 40 finalized frames the horizon moves to 34, well past 17. The update reports only
        // what became final in this call, so [0, 5) is not repeated.
        ASSERT_EQ(ranges(update.finalizedSegments), (std::vector<Range>{{9, 17}}));
        EXPECT_TRUE(update.finalizedSegments[0].isFinalized);
        EXPECT_TRUE(update.tentativeSegments.empty());
        EXPECT_EQ(ranges(timeline.speakers().at(0)->finalizedSegments()), (std::vector<Range>{{0, 5}, {9, 17}}));
    }
    {
        DiarizerTimeline timeline(config);
        timeline.addPredictions(firstChunk, {});
        // Speech from frame 20 starts at 19, within 3 frames of 17: it continues the held segment.
        auto update = timeline.addPredictions(twoSpeakers(20, {{20, 24}}, {}, 20), {});
        // The new speech [20, 24) is padded to [19, 26), and the merged segment keeps the held
        // start 9. Its end 26 lies before the horizon 34, so it is final at once.
        EXPECT_EQ(ranges(update.finalizedSegments), (std::vector<Range>{{9, 26}}));
        // The untouched [0, 5) shows that the continuation replaced the held segment and not the
        // last finalized one.
        EXPECT_EQ(ranges(timeline.speakers().at(0)->finalizedSegments()), (std::vector<Range>{{0, 5}, {9, 26}}));
        EXPECT_TRUE(timeline.speakers().at(0)->tentativeSegments().empty());
    }
    {
        // Finalizing the stream right after keeps the held segment too.
        DiarizerTimeline timeline(config);
        timeline.addPredictions(firstChunk, {});
        // No further chunk moves the horizon here, so finalize itself has to promote the held
        // segment.
        timeline.finalize();
        EXPECT_EQ(ranges(timeline.speakers().at(0)->finalizedSegments()), (std::vector<Range>{{0, 5}, {9, 17}}));
    }
}

TEST(DiarizerTimelineTest, TentativeFramesAreReevaluatedEveryChunk) {
    DiarizerTimeline timeline(oneSpeaker({.offsetPadFrames = 1}));
    // Frames 0 and 1 are finalized, 2 and 3 tentative. Speech opened at frame 1 runs on through
    // the tentative ones.
    auto update = timeline.addPredictions({0.0f, 0.9f}, {0.9f, 0.9f});
    // Speaking through the end of the tentative frames: closed at numFrames + offsetPadFrames.
    EXPECT_EQ(ranges(update.tentativeSegments), (std::vector<Range>{{1, 5}}));
    // Counts finalized and tentative frames together, 2 + 2.
    EXPECT_EQ(timeline.numFrames(), 4);
    EXPECT_EQ(timeline.numTentativeFrames(), 2);

    // The offset pad carries the end to 4, past this chunk's horizon 3: held as tentative until the
    // next chunk shows the speech does not go on.
    update = timeline.addPredictions({0.9f, 0.0f}, {0.0f});
    // The finalized 0.9 and 0.0 take the place of tentative frames 2 and 3, so speech now stops at
    // 3 instead of running on. The pad makes the end 4, while the horizon is 4 - 1 = 3.
    EXPECT_TRUE(update.finalizedSegments.empty());
    EXPECT_EQ(ranges(update.tentativeSegments), (std::vector<Range>{{1, 4}}));
    update = timeline.addPredictions({0.0f, 0.0f}, {});
    // Two more silent frames bring the horizon to 6 - 1 = 5, past the end 4.
    EXPECT_EQ(ranges(update.finalizedSegments), (std::vector<Range>{{1, 4}}));
    EXPECT_TRUE(update.tentativeSegments.empty());

    // An empty chunk still closes open speech into a tentative segment.
    DiarizerTimeline open(oneSpeaker());
    // Speech is still open when this call returns. The state must survive into the empty chunk,
    // which adds no frames and so closes the segment at 2.
    open.addPredictions({0.9f, 0.9f}, {});
    update = open.addPredictions({}, {});
    EXPECT_EQ(ranges(update.tentativeSegments), (std::vector<Range>{{0, 2}}));

    // finalize keeps tentative segments of at least minFramesOn frames.
    DiarizerTimeline ending(oneSpeaker({.minFramesOn = 2}));
    // The speech lies entirely in tentative frames and is exactly minFramesOn long. The detection
    // cases drop a two-frame segment under the same setting, so the limit is inclusive only when
    // the stream is finalized.
    ending.addPredictions({0.0f}, {0.9f, 0.9f});
    ending.finalize();
    EXPECT_EQ(ranges(ending.speakers().at(0)->finalizedSegments()), (std::vector<Range>{{1, 3}}));
    // Finalizing turns the two tentative frames into finalized ones, 1 + 2, and the duration
    // follows as 3 x 0.08 s.
    EXPECT_EQ(ending.numFinalizedFrames(), 3);
    EXPECT_EQ(ending.numTentativeFrames(), 0);
    EXPECT_FLOAT_EQ(ending.duration(), 0.24f);
}

TEST(DiarizerTimelineTest, StoredPredictionsAreTrimmed) {
    // The limit counts frames, not values: 100 frames of 4 speakers are 400 stored floats. The 180
    // frames fed below therefore leave frames 80 to 179.
    DiarizerTimeline timeline(DiarizerTimelineConfig::inFrames({.numSpeakers = 4, .maxStoredFrames = 100}));
    for (int chunk = 0; chunk < 3; ++chunk) {
        std::vector<float> values(60 * 4);
        // Encodes the position in the value: frame f of speaker s holds (f * 4 + s) / 1000 across
        // all chunks, since 60 frames x 4 speakers make 240 values. A lookup that is off by one
        // frame or one speaker then reads a different number.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(chunk * 240 + int(i)) / 1000.0f;
        timeline.addPredictions(values, {0.1f, 0.2f, 0.3f, 0.4f});
    }
    EXPECT_EQ(timeline.finalizedPredictions().size(), 400u);
    // Trimming drops stored values but not the count, and lookups keep using absolute frame
    // numbers. Frame 79 is gone, while 80 is now the first one stored.
    EXPECT_EQ(timeline.numFinalizedFrames(), 180);
    EXPECT_TRUE(std::isnan(timeline.finalizedPrediction(0, 79)));
    EXPECT_FLOAT_EQ(timeline.finalizedPrediction(2, 80), float(80 * 4 + 2) / 1000.0f);
    EXPECT_FLOAT_EQ(timeline.finalizedPrediction(3, 179), float(179 * 4 + 3) / 1000.0f);
    EXPECT_TRUE(std::isnan(timeline.finalizedPrediction(0, 180)));
    // Frame 100 is stored, so the NaN comes from speaker 4 alone, which is outside 0 to 3.
    EXPECT_TRUE(std::isnan(timeline.finalizedPrediction(4, 100)));
    // Tentative frames are numbered on from the finalized ones, so the single one is frame 180.
    // Only the last chunk's tentative values are left.
    EXPECT_FLOAT_EQ(timeline.tentativePrediction(1, 180), 0.2f);
    EXPECT_TRUE(std::isnan(timeline.tentativePrediction(1, 181)));
    EXPECT_TRUE(std::isnan(timeline.tentativePrediction(1, 179)));
}

TEST(DiarizerTimelineTest, MisalignedPredictionsChangeNothing) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig());
    // Leaves speech open across one finalized and one tentative frame, so the later checks have
    // predictions, a frame count and a tentative segment that a failed call could damage.
    timeline.addPredictions({0.9f, 0, 0, 0}, {0.9f, 0, 0, 0});
    const auto before = timeline.finalizedPredictions();
    try {
        // Seven values are one frame of 4 speakers and a remainder of 3. The length has to be
        // checked before anything is stored, because the complete first frame must not be kept
        // either.
        timeline.addPredictions(std::vector<float>(7, 0.9f), {});
        ADD_FAILURE() << "no error";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error.kind(), DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
        EXPECT_STREQ(error.what(), "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    }
    // Here the finalized list is empty and therefore aligned; the three tentative values cause the
    // error.
    EXPECT_THROW(timeline.addChunk({{}, 0, 0, std::vector<float>(3, 0.9f), 0}), DiarizerTimelineError);
    EXPECT_THROW(timeline.rebuild(std::vector<float>(5), {}, false, false), DiarizerTimelineError);
    EXPECT_THROW(DiarizerTimeline::initWithPredictions(std::vector<float>(6), DiarizerTimelineConfig::defaultConfig(), true),
                 DiarizerTimelineError);
    // Covers the failed rebuild as well, which must reject its input before it clears the old
    // contents.
    EXPECT_EQ(timeline.finalizedPredictions(), before);
    EXPECT_EQ(timeline.numFrames(), 2);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1u);
}

TEST(DiarizerTimelineTest, RebuildFromCompleteArrays) {
    const auto timeline = DiarizerTimeline::initWithPredictions(
        twoSpeakers(10, {{1, 4}}, {{5, 10}}), twoSpeakers(2, {}, {{10, 12}}, 10), DiarizerTimelineConfig::inFrames({.numSpeakers = 2}),
        false);
    EXPECT_EQ(timeline->numFinalizedFrames(), 10);
    EXPECT_EQ(timeline->numTentativeFrames(), 2);
    // Speech in finalized frames [5, 10) and tentative frames [10, 12) forms one segment. Since it
    // reaches into the tentative part, the whole of it is tentative.
    EXPECT_EQ(ranges(timeline->speakers().at(1)->tentativeSegments()), (std::vector<Range>{{5, 12}}));
    timeline->speakers().at(0)->setName("Ann");
    // The third argument decides whether speakers survive. Ann stays in slot 0 although the new
    // data has no speech for her, but her old segments go.
    timeline->rebuild(twoSpeakers(4, {}, {{0, 2}}), {}, true, true);
    EXPECT_EQ(timeline->speakers().at(0)->name(), "Ann");
    EXPECT_FALSE(timeline->speakers().at(0)->hasSegments());
    EXPECT_EQ(ranges(timeline->speakers().at(1)->finalizedSegments()), (std::vector<Range>{{0, 2}}));
    // Empty input brings in no new speakers, so the table shows only what the rebuild kept, which
    // is nothing.
    timeline->rebuild({}, {}, false, true);
    EXPECT_TRUE(timeline->speakers().empty());
}

TEST(DiarizerTimelineTest, SpeakerSlots) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::inFrames({.numSpeakers = 3}));
    // Without an index the lowest free slot is taken: 0 for Ann, then 1 once 0 and 2 are occupied.
    // With all three in use, or with an index outside 0 to 2, the result is null.
    const auto ann = timeline.addSpeaker("Ann");
    EXPECT_EQ(ann->index(), 0);
    EXPECT_EQ(timeline.addSpeaker("Bob", 2)->index(), 2);
    EXPECT_EQ(timeline.addSpeaker(std::nullopt)->index(), 1);
    EXPECT_EQ(timeline.addSpeaker("Cid"), nullptr);
    EXPECT_EQ(timeline.addSpeaker("Cid", 3), nullptr);
    EXPECT_EQ(timeline.addSpeaker("Cid", -1), nullptr);
    // An occupied slot is renamed, not replaced.
    EXPECT_EQ(timeline.addSpeaker("Anna", 0), ann);
    EXPECT_EQ(ann->displayName(), "Anna");

    // Removing returns the speaker that was in the slot, so a second call on the now empty slot
    // gives null, as does an index out of range.
    auto removed = timeline.removeSpeaker(1, true);
    ASSERT_TRUE(removed);
    EXPECT_EQ(timeline.removeSpeaker(1, true), nullptr);
    EXPECT_EQ(timeline.removeSpeaker(7, true), nullptr);

    // Only key 0 fits the three slots; -1 and 3 are dropped. The speaker under key 0 was built
    // with index 5, and the key wins: its index is rewritten to 0. The table replaces the earlier
    // speakers rather than joining them.
    DiarizerTimeline::SpeakerTable table{{-1, std::make_shared<DiarizerSpeaker>()},
                                         {0, std::make_shared<DiarizerSpeaker>(platform::UUID::random(), 5)},
                                         {3, std::make_shared<DiarizerSpeaker>()}};
    timeline.setSpeakers(table);
    ASSERT_EQ(timeline.speakers().size(), 1u);
    EXPECT_EQ(timeline.speakers().at(0)->index(), 0);
}

TEST(DiarizerTimelineTest, AssignWithHandOverMovesTheSpeechInProgress) {
    DiarizerTimeline timeline(oneSpeaker());
    // Speech starts at frame 1 and is still open at the end of tentative frame 3, so the slot has
    // a tentative segment to hand over.
    timeline.addPredictions({0.0f, 0.9f, 0.9f}, {0.9f});
    const auto previous = timeline.speakers().at(0);
    auto ann = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), 9, "Ann");
    EXPECT_EQ(timeline.assignSpeaker(ann, 0, true), ann);
    // The speaker was built with index 9 and takes on the index of the slot it is put into.
    EXPECT_EQ(ann->index(), 0);
    EXPECT_EQ(ranges(ann->tentativeSegments()), (std::vector<Range>{{1, 4}}));
    EXPECT_FALSE(previous->hasSegments());
    // The slot starts over: the next onset opens a new segment.
    timeline.addPredictions({0.9f, 0.0f}, {});
    // Frame 3, tentative before, is finalized by this chunk and counts as a fresh onset. Had the
    // open speech stayed with the slot, the segment would start at 1.
    EXPECT_EQ(ranges(ann->finalizedSegments()), (std::vector<Range>{{3, 4}}));
}

TEST(DiarizerTimelineTest, ResetKeepsOrDropsSpeakers) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::inFrames({.numSpeakers = 2}));
    timeline.addPredictions(twoSpeakers(4, {{0, 2}}, {{1, 3}}), {});
    timeline.speakers().at(1)->setName("Bob");
    const auto bobId = timeline.speakers().at(1)->id();
    // Keeping speakers preserves their identity and slot, while segments and the frame count start
    // over at 0.
    timeline.reset(true);
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.speakers().size(), 2u);
    EXPECT_EQ(timeline.speakers().at(1)->id(), bobId);
    EXPECT_EQ(timeline.numFrames(), 0);

    // Gives both speakers segments again, so that the filtered reset has something to clear.
    timeline.addPredictions(twoSpeakers(4, {{0, 2}}, {{1, 3}}), {});
    // Only the named speaker passes the predicate. Bob stays in slot 1 and does not move down into
    // the freed slot 0.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name().has_value(); });
    ASSERT_EQ(timeline.speakers().size(), 1u);
    EXPECT_FALSE(timeline.speakers().at(1)->hasSegments());
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}
