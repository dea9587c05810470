/*
 * Exercises the speaker database: assigning embeddings to speakers, querying, seeding with known
 * speakers, merging, removing, resetting and moving segments. Embeddings are built from coordinate
 * axes, so the cosine distance between any two can be worked out by hand. Expected ids depend on
 * the order of calls within a test, because new speakers draw from a running counter. Log messages
 * are captured by a scoped sink and checked too, since several refusals have no other visible
 * result.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/SpeakerManager.h"
#include "toolkit/diarization/SpeakerUtilities.h"

using namespace sonexa;
using namespace std::chrono_literals;
using Mode = SpeakerInitializationMode;

namespace {

// Different axes are at cosine distance 1. A length other than 1 leaves the direction alone and so
// reveals whether the database normalizes what it stores.
std::vector<float> managerAxis(size_t index, float length = 1.0f) {
    std::vector<float> v(256, 0.0f);
    v[index] = length;
    return v;
}

// A unit vector at cosine distance `distance` from axis 0 (in the plane of axes 0 and `other`).
std::vector<float> atDistance(float distance, size_t other = 1) {
    // The dot product with axis 0 is the first component, so the distance is 1 minus it. For 0.3
    // the components are 0.7 and sqrt(1 - 0.49), about 0.714, which keeps the length at 1.
    std::vector<float> v(256, 0.0f);
    v[0] = 1 - distance;
    v[other] = std::sqrt(1 - v[0] * v[0]);
    return v;
}

// The products give a match threshold of 0.84 and a learning threshold of 0.56. The last two
// values equal the default minimum speech duration and minimum embedding update duration in
// DiarizerConfig.
SpeakerManager defaultManager() { return SpeakerManager(0.7f * 1.2f, 0.7f * 0.8f, 1.0f, 2.0f); }

// The modulo keeps the index in range when a deliberately short embedding is requested.
Speaker known(const std::string& id, size_t direction, size_t size = 256) {
    std::vector<float> e(size, 0.0f);
    e[direction % size] = 1;
    return Speaker(id, "Known " + id, e, 5.0f);
}

} // namespace

TEST(SpeakerManagerTest, AssignmentCreatesMatchesAndLearnsByThreshold) {
    testsupport::ScopedLogSink sink;
    auto db = defaultManager();
    EXPECT_FLOAT_EQ(db.speakerThreshold(), 0.84f);
    EXPECT_FLOAT_EQ(db.embeddingThreshold(), 0.56f);

    // The input has length 3, yet the stored embedding below is the unit axis, so assignment
    // normalizes before storing.
    const auto first = db.assignSpeaker(managerAxis(0, 3.0f), 1.0f, 1.0f);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->currentEmbedding, managerAxis(0));
    EXPECT_EQ(first->duration, 1.0f);
    EXPECT_EQ(first->updateCount, 1);
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_EQ(db.nextSpeakerId(), 2);
    EXPECT_EQ(db.highestSpeakerId(), 1);
    // With no speakers to compare against, the closest distance stays infinite.
    EXPECT_TRUE(sink->contains("Created new speaker 1 (distance to closest: inf)"));

    // A distance under 0.56 matches and updates the voice profile. From there up to 0.84 the
    // speech is credited to the speaker but the profile is left alone. Beyond that a new speaker
    // is founded.
    struct Case {
        float distance;
        std::optional<std::string> id; // none: a new speaker is expected
        bool learns;
    };
    // The thresholds 0.84 (match) and 0.56 (learn), each exclusive.
    const Case cases[] = {{0.1f, "1", true},   {0.5599f, "1", true}, {0.5601f, "1", false},
                          {0.83f, "1", false}, {0.8401f, {}, false}, {1.0f, {}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        // A fresh database per case is needed because a learning match moves the stored embedding,
        // which would shift the distances of later cases.
        auto manager = defaultManager();
        manager.assignSpeaker(managerAxis(0), 1.0f, 1.0f);
        // Copied before the second assignment, so the comparisons below see the state before and
        // after.
        const Speaker before = *manager.getSpeaker("1");
        const auto assigned = manager.assignSpeaker(atDistance(c.distance), 2.0f, 1.0f);
        ASSERT_TRUE(assigned.has_value());
        const Speaker after = *manager.getSpeaker("1");
        // Founding speaker 2 must leave speaker 1's duration as it was.
        if (!c.id) {
            EXPECT_EQ(assigned->id, "2");
            EXPECT_EQ(after.duration, before.duration);
            continue;
        }
        EXPECT_EQ(assigned->id, *c.id);
        // Duration grows by 1 + 2 = 3 on every match, learned or not. The update count, raw
        // embeddings and current embedding change only when the match also teaches.
        EXPECT_EQ(after.duration, 3.0f);
        EXPECT_GE(after.updatedAt, before.updatedAt);
        EXPECT_EQ(after.updateCount, c.learns ? 2 : 1);
        EXPECT_EQ(after.rawEmbeddings.size(), c.learns ? 2u : 1u);
        EXPECT_EQ(after.currentEmbedding == before.currentEmbedding, !c.learns);
    }
}

TEST(SpeakerManagerTest, AssignmentRefusals) {
    auto db = defaultManager();
    // One below and one above the required 256. The duration of 5 seconds is long enough, so size
    // is the sole cause of refusal.
    for (size_t size : {255u, 257u}) {
        testsupport::ScopedLogSink sink;
        EXPECT_FALSE(db.assignSpeaker(std::vector<float>(size, 1.0f), 5, 1).has_value());
        EXPECT_EQ(sink->messages(), std::vector<std::string>{"Invalid embedding size: " + std::to_string(size)});
        EXPECT_EQ(sink->records()[0].type, OSLogType::error);
    }
    {
        testsupport::ScopedLogSink sink;
        // Half a second is under the 1 second minimum for founding a speaker, and the empty
        // database offers none to match. This is logged at debug level, unlike the malformed input
        // above.
        EXPECT_FALSE(db.assignSpeaker(managerAxis(0), 0.5f, 1).has_value());
        EXPECT_EQ(sink->messages(), std::vector<std::string>{"Audio segment too short (0.5s) to create new speaker"});
        EXPECT_EQ(sink->records()[0].type, OSLogType::debug);
    }
    // An embedding without direction would found a speaker nothing can ever match.
    std::vector<float> withNaN = managerAxis(0);
    withNaN[3] = std::numeric_limits<float>::quiet_NaN();
    // A zero vector cannot be normalized and a NaN spoils each distance computed from it. Both
    // ways of creating a speaker have to refuse them, even with a long enough duration.
    for (const auto& useless : {std::vector<float>(256, 0.0f), withNaN}) {
        testsupport::ScopedLogSink sink;
        EXPECT_FALSE(db.assignSpeaker(useless, 5, 1).has_value());
        EXPECT_FALSE(db.createNewSpeaker(useless, "X", false, 5, 1).has_value());
    }
    // Refused input uses up no id, so the first accepted speaker would still be "1".
    EXPECT_EQ(db.speakerCount(), 0);
    EXPECT_EQ(db.nextSpeakerId(), 1);
    EXPECT_EQ(db.highestSpeakerId(), 0);
}

TEST(SpeakerManagerTest, QueriesAndOverrides) {
    auto db = defaultManager();
    EXPECT_TRUE(db.findMatchingSpeakers(managerAxis(0)).empty());
    // The distance is infinite when there is nothing to compare, so callers can't mistake it for a
    // close match.
    EXPECT_TRUE(std::isinf(db.findSpeaker(managerAxis(0)).second));
    db.assignSpeaker(managerAxis(0), 5, 1);
    db.assignSpeaker(managerAxis(1), 5, 1);
    db.assignSpeaker(managerAxis(2), 5, 1);
    // The probe is 0.3 from speaker 1 but about 1 - 0.714 = 0.286 from speaker 2, so "2" sorts
    // first. Speaker 3 is at exactly 1.0 and still counts, because queries include the threshold.
    const auto matches = db.findMatchingSpeakers(atDistance(0.3f, 1), 1.0f);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].first, "2");
    EXPECT_EQ(matches[1].first, "1");
    // At distance 0.5 the override of 0.4 finds nobody, while the next call falls back to the
    // stored 0.84 and finds speaker 1.
    EXPECT_EQ(db.findSpeaker(atDistance(0.5f, 9), 0.4f).first, std::nullopt);
    EXPECT_EQ(db.findSpeaker(atDistance(0.5f, 9)).first, "1");
    EXPECT_FLOAT_EQ(db.speakerThreshold(), 0.84f);
    // An override applies to one call only.
    EXPECT_EQ(db.assignSpeaker(atDistance(0.5f, 3), 5, 1, 0.3f)->id, "4");
    // Back at the stored threshold, 0.5 matches again. Speaker 4 is no rival: its dot product with
    // this probe is 0.5 * 0.5, a distance of 0.75.
    EXPECT_EQ(db.assignSpeaker(atDistance(0.5f, 4), 5, 1)->id, "1");

    EXPECT_EQ(db.findSpeakers([](const Speaker& s) { return s.id != "2"; }),
              (std::vector<std::string>{"1", "3", "4"}));
    db.upsertSpeakerValues("10", std::nullopt, managerAxis(9), {}, 1, std::nullopt, std::nullopt, 1, true);
    db.upsertSpeakerValues("Alice", std::nullopt, managerAxis(8), {}, 1, std::nullopt, std::nullopt, 1, false);
    // Ids sort as text, not as numbers, so "10" comes before "2".
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1", "10", "2", "3", "4", "Alice"}));
    EXPECT_EQ(db.sortedSpeakerIds(), db.speakerIds());
    EXPECT_EQ(db.permanentSpeakerIds(), std::vector<std::string>{"10"});
    EXPECT_TRUE(db.hasSpeaker("Alice"));
    EXPECT_FALSE(db.getSpeaker("5").has_value());
    EXPECT_EQ(db.getSpeakerList().size(), 6u);
    EXPECT_EQ(db.getAllSpeakers().count("3"), 1u);

    testsupport::ScopedLogSink sink;
    // Updating an unknown id neither throws nor creates a speaker; the log entry is the visible
    // effect.
    db.updateExistingSpeaker("77", managerAxis(0), 1, 0.1f);
    EXPECT_EQ(sink->messages(), std::vector<std::string>{"Speaker 77 not found in database"});
}

TEST(SpeakerManagerTest, DistanceThresholdEdgeMatchesForQueriesOnly) {
    auto db = defaultManager();
    db.assignSpeaker(managerAxis(0), 5, 1);
    // A vector whose distance to speaker 1, as the database computes it, is the threshold exactly.
    const auto probe = SpeakerMath::normalized(atDistance(0.84f));
    // Taking the threshold from the computed distance, instead of writing 0.84 again, removes
    // rounding differences and puts the probe precisely on the edge.
    db.setSpeakerThreshold(SpeakerUtilities::cosineDistance(probe, managerAxis(0)));
    EXPECT_EQ(db.findSpeaker(probe).first, "1");
    EXPECT_EQ(db.findMatchingSpeakers(probe).size(), 1u);
    // Assignment needs a distance strictly below the threshold, so the same probe that both
    // queries matched founds speaker 2.
    EXPECT_EQ(db.assignSpeaker(probe, 5, 1)->id, "2");
}

TEST(SpeakerManagerTest, IdsKeepCountingAfterRemoval) {
    auto db = defaultManager();
    db.assignSpeaker(managerAxis(0), 5, 1);
    db.assignSpeaker(managerAxis(1), 5, 1);
    db.removeSpeaker("2", true);
    // The freed id "2" is not handed out again, so an old reference to it cannot come to mean a
    // different voice.
    EXPECT_EQ(db.assignSpeaker(managerAxis(2), 5, 1)->id, "3");
}

TEST(SpeakerManagerTest, KnownSpeakerInitialisation) {
    {
        testsupport::ScopedLogSink sink;
        auto db = defaultManager();
        // The third speaker has 128 values and is dropped without stopping the others. The next id
        // follows the highest numeric id accepted, 2, and so becomes 3.
        db.initializeKnownSpeakers({known("1", 0), known("2", 1), known("Alice", 2, 128)}, Mode::skip, true);
        EXPECT_EQ(db.speakerCount(), 2);
        EXPECT_EQ(db.highestSpeakerId(), 2);
        EXPECT_EQ(db.nextSpeakerId(), 3);
        EXPECT_TRUE(sink->contains("Skipping speaker Alice - invalid embedding size: 128"));
        EXPECT_EQ(sink->count("Initialized known speaker: "), 2u);
        EXPECT_TRUE(sink->contains("Initialized with 2 known speakers, next ID will be: 3"));
        EXPECT_EQ(db.assignSpeaker(managerAxis(7), 5, 1)->id, "3");
    }
    // Each case seeds a database that already holds speaker "1". The name and update count
    // afterwards tell the outcomes apart: "Speaker 1" with 1 means the old entry stayed, "Known 1"
    // with 2 means a merge, and "Known 1" with 1 means a replacement.
    struct Case {
        Mode mode;
        bool permanent, protect;
        const char* log;
        const char* nameAfter;
        std::int64_t updatesAfter;
    };
    // Permanence blocks a merge or overwrite only while protection is requested, as the two
    // permanent merge rows show. In the reset row the permanent speaker survives the reset, so the
    // incoming "1" then collides with it and is turned away.
    const Case cases[] = {
        {Mode::skip, false, true, "Speaker 1 is already initialized. Skipping new speaker.", "Speaker 1", 1},
        {Mode::merge, false, true, "Speaker 1 is already initialized. Merging with old speaker.", "Known 1", 2},
        {Mode::merge, true, true,
         "Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping", "Speaker 1", 1},
        {Mode::merge, true, false, "Speaker 1 is already initialized. Merging with old speaker.", "Known 1", 2},
        {Mode::overwrite, false, true, "Speaker 1 is already initialized. Overwriting old speaker.", "Known 1", 1},
        {Mode::overwrite, true, true, "Failed to overwrite Speaker 1 because it is permanent. Skipping", "Speaker 1", 1},
        {Mode::reset, true, true, "Failed to overwrite Speaker 1 because it is permanent. Skipping", "Speaker 1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        auto db = defaultManager();
        for (size_t i = 0; i < 5; ++i) db.assignSpeaker(managerAxis(10 + i), 5, 1);
        if (c.permanent) db.makeSpeakerPermanent("1");
        // Created after the setup, so the messages from the five assignments are not mixed with
        // those under test.
        testsupport::ScopedLogSink sink;
        db.initializeKnownSpeakers({known("1", 0), known("9", 1)}, c.mode, c.protect);
        EXPECT_TRUE(sink->contains(c.log));
        EXPECT_EQ(db.getSpeaker("1")->name, c.nameAfter);
        EXPECT_EQ(db.getSpeaker("1")->updateCount, c.updatesAfter);
        // The incoming "9" collides with nothing, so it is added in each mode, even when "1" is
        // refused. It also lifts the next id to 10.
        EXPECT_TRUE(db.hasSpeaker("9"));
        EXPECT_EQ(db.nextSpeakerId(), 10);
        if (c.mode == Mode::reset) {
            EXPECT_EQ(db.speakerCount(), 2); // speakers 2..5 went with the reset
        }
    }
    auto db = defaultManager();
    for (size_t i = 0; i < 5; ++i) db.assignSpeaker(managerAxis(10 + i), 5, 1);
    db.initializeKnownSpeakers({known("1", 0)}, Mode::merge, true);
    // Seeding with a lower id must not pull the counter back: speakers 1 to 5 exist, so the next
    // is still 6 and no id is issued twice.
    EXPECT_EQ(db.nextSpeakerId(), 6);
    EXPECT_EQ(db.assignSpeaker(managerAxis(50), 5, 1)->id, "6");
    // An id at the top of the range would leave no id for the next speaker.
    db.initializeKnownSpeakers({known(std::to_string(std::numeric_limits<std::int64_t>::max()), 3)}, Mode::skip, true);
    // The count stays at speakers 1 to 6, so the entry was refused. Accepting the largest 64-bit
    // id would make "highest plus one" overflow.
    EXPECT_EQ(db.speakerCount(), 6);
}

TEST(SpeakerManagerTest, PermanenceMergingAndRemoval) {
    testsupport::ScopedLogSink sink;
    auto db = defaultManager();
    for (size_t i = 0; i < 4; ++i) db.assignSpeaker(managerAxis(i), 5, 1);
    db.makeSpeakerPermanent("2");
    // Speaker 9 does not exist. Both permanence calls log a failure for it and leave the database
    // alone.
    db.makeSpeakerPermanent("9");
    db.revokePermanence("9");
    EXPECT_TRUE(sink->contains("Marking speaker 2 as permanent."));
    EXPECT_TRUE(sink->contains("Failed to mark speaker 9 as permanent (speaker not found)."));
    EXPECT_TRUE(sink->contains("Failed to revoke permanence from speaker 9 (speaker not found)."));

    // The three merges that follow are refused without a log entry: a speaker into itself, into a
    // missing target, and a permanent source while protection is on. An unchanged record count
    // proves the silence.
    const size_t before = sink->records().size();
    db.mergeSpeaker("1", "1", std::nullopt, true);
    db.mergeSpeaker("1", "8", std::nullopt, true);
    db.mergeSpeaker("2", "1", std::nullopt, true);
    EXPECT_EQ(db.speakerCount(), 4);
    EXPECT_EQ(sink->records().size(), before);
    // The source disappears and its data joins the target: one raw embedding each makes 2, and 5 +
    // 5 seconds makes 10. The given name replaces the target's.
    db.mergeSpeaker("3", "1", "Merged", true);
    EXPECT_FALSE(db.hasSpeaker("3"));
    EXPECT_EQ(db.getSpeaker("1")->name, "Merged");
    EXPECT_EQ(db.getSpeaker("1")->rawEmbeddings.size(), 2u);
    EXPECT_EQ(db.getSpeaker("1")->duration, 10.0f);

    db.removeSpeaker("2", true);
    EXPECT_TRUE(sink->contains("Failed to remove speaker: 2 (Speaker is permanent)"));
    db.removeSpeaker("42", true);
    EXPECT_TRUE(sink->contains("Failed to remove speaker: 42 (Speaker not found)"));
    // The predicate accepts everyone, yet the permanent speaker 2 remains, so this call protects
    // permanent speakers by default.
    db.removeSpeakersMatching([](const Speaker&) { return true; });
    EXPECT_EQ(db.speakerIds(), std::vector<std::string>{"2"});
    EXPECT_TRUE(sink->contains("Removing speaker 1 based on predicate"));
    db.removeSpeaker("2", false);
    EXPECT_TRUE(sink->contains("Removing speaker: 2"));
    // Emptying the database by removals keeps the counter at 5; a reset without protection is what
    // returns it to 1.
    EXPECT_EQ(db.nextSpeakerId(), 5);
}

TEST(SpeakerManagerTest, InactiveSpeakersAreRemovedBeforeTheCutoffOnly) {
    auto db = defaultManager();
    const Date cutoff = std::chrono::system_clock::now() - 1h;
    // The rows lie one second either side of the cutoff and right on it. Removal needs a last
    // update strictly earlier than the cutoff, so "edge" stays, and "oldPermanent" stays through
    // its flag.
    struct Case {
        const char* id;
        Date updated;
        bool permanent, kept;
    };
    const Case cases[] = {{"old", cutoff - 1s, false, false}, {"edge", cutoff, false, true},
                          {"new", cutoff + 1s, false, true}, {"oldPermanent", cutoff - 1s, true, true}};
    // Explicit update times are passed in, which lets speakers look an hour old without waiting.
    for (const Case& c : cases)
        db.upsertSpeakerValues(c.id, std::nullopt, managerAxis(1), {}, 1, cutoff - 10h, c.updated, 1, c.permanent);
    testsupport::ScopedLogSink sink;
    db.removeInactiveSpeakers(cutoff, true);
    for (const Case& c : cases) EXPECT_EQ(db.hasSpeaker(c.id), c.kept) << c.id;
    EXPECT_TRUE(sink->contains("Removing speaker old due to inactivity"));
    // The three left were updated about an hour ago, well past 1800 seconds. Without protection
    // the permanent one goes too.
    db.removeSpeakersInactiveFor(1800, false);
    EXPECT_EQ(db.speakerCount(), 0); // every speaker is older than half an hour; no protection asked
}

TEST(SpeakerManagerTest, MergeablePairs) {
    auto db = defaultManager();
    EXPECT_TRUE(db.findMergeablePairs(std::nullopt, true).empty());
    db.upsertSpeakerValues("a", std::nullopt, managerAxis(0), {}, 1, std::nullopt, std::nullopt, 1, false);
    EXPECT_TRUE(db.findMergeablePairs(std::nullopt, true).empty());
    // Speaker b is (0.7, 0.714) on axes 0 and 1, and c is (0.8, 0.6) on axes 0 and 2. That puts b
    // 0.3 from a, c 0.2 from a, and b and c 1 - 0.56 = 0.44 apart, so these three pairs fall under
    // 0.5.
    db.upsertSpeakerValues("b", std::nullopt, atDistance(0.3f), {}, 1, std::nullopt, std::nullopt, 1, true);
    db.upsertSpeakerValues("c", std::nullopt, atDistance(0.2f, 2), {}, 1, std::nullopt, std::nullopt, 1, true);
    db.upsertSpeakerValues("d", std::nullopt, managerAxis(5), {}, 1, std::nullopt, std::nullopt, 1, false);
    // The dot product with d is 0.9, a distance of about 0.1, and the second component restores
    // unit length.
    std::vector<float> nearD = managerAxis(5, 0.9f);
    nearD[6] = std::sqrt(1 - 0.81f);
    db.upsertSpeakerValues("e", std::nullopt, nearD, {}, 1, std::nullopt, std::nullopt, 1, false);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The pair b and c is within reach but left out, because both are permanent and exclusion is
    // on. Order within a pair is part of the result: the one formed by d and e is reported as e,
    // d.
    EXPECT_EQ(db.findMergeablePairs(0.5f, true), (Pairs{{"a", "b"}, {"a", "c"}, {"e", "d"}}));
    testsupport::ScopedLogSink sink;
    // With exclusion off, b and c appear, and no skip message may be logged.
    EXPECT_EQ(db.findMergeablePairs(0.5f, false), (Pairs{{"a", "b"}, {"a", "c"}, {"b", "c"}, {"e", "d"}}));
    EXPECT_TRUE(sink->records().empty());
    db.findMergeablePairs(0.5f, true);
    EXPECT_TRUE(sink->contains("findMergeablePairs: Skipping b and c as both are permanent"));
    // A pair exactly at the threshold is no pair.
    const float edge = SpeakerUtilities::cosineDistance(managerAxis(5), db.getSpeaker("e")->currentEmbedding);
    EXPECT_EQ(db.findMergeablePairs(edge, true), Pairs{});
    // The next representable float above the edge is enough to admit the pair, which shows the
    // comparison is strict with no tolerance.
    EXPECT_EQ(db.findMergeablePairs(std::nextafter(edge, 1.0f), true), (Pairs{{"e", "d"}}));
}

TEST(SpeakerManagerTest, UpsertAndReset) {
    testsupport::ScopedLogSink sink;
    auto db = defaultManager();
    // Inserting without a name falls back to the id. The embedding of length 2 is stored at unit
    // length here, unlike in the update below.
    db.upsertSpeakerValues("12", std::nullopt, managerAxis(0, 2), {}, 4, std::nullopt, std::nullopt, 3, true);
    EXPECT_EQ(db.getSpeaker("12")->name, "12");
    EXPECT_EQ(db.getSpeaker("12")->currentEmbedding, managerAxis(0));
    EXPECT_EQ(db.highestSpeakerId(), 12);
    EXPECT_EQ(db.nextSpeakerId(), 13);
    EXPECT_TRUE(sink->contains("Inserted new speaker: 12"));
    const Date created = db.getSpeaker("12")->createdAt;
    // Passing false for permanence does not clear an existing flag, and the creation time survives
    // as well. An upsert can therefore refresh values without exposing a protected speaker to
    // removal.
    db.upsertSpeakerValues("12", "Bob", managerAxis(1, 2), {}, 9, std::nullopt, std::nullopt, 5, false);
    const Speaker updated = *db.getSpeaker("12");
    EXPECT_TRUE(updated.isPermanent);
    EXPECT_EQ(updated.createdAt, created);
    EXPECT_EQ(updated.name, "Bob");
    EXPECT_EQ(updated.currentEmbedding, managerAxis(1, 2)); // taken as given
    EXPECT_EQ(updated.updateCount, 9);
    EXPECT_TRUE(sink->contains("Updated existing speaker: 12"));
    db.upsertSpeaker(Speaker("-3", "Neg", managerAxis(3), 1));
    // A negative numeric id does not move the counter.
    EXPECT_EQ(db.nextSpeakerId(), 13);

    // A reset that keeps permanent speakers recomputes the counters from the survivors. Keeping
    // "7" and "Bob" gives 7 and 8, because "9" is gone and "Bob" is not a number. When "-4" alone
    // is kept the counters start over at 0 and 1.
    struct Case {
        std::vector<std::string> permanent;
        std::int64_t highest, next;
    };
    for (const Case& c : {Case{{"7", "Bob"}, 7, 8}, Case{{"Bob"}, 0, 1}, Case{{"-4"}, 0, 1}}) {
        auto m = defaultManager();
        for (const char* id : {"7", "Bob", "-4", "9"})
            m.upsertSpeakerValues(id, std::nullopt, managerAxis(0), {}, 1, std::nullopt, std::nullopt, 1, false);
        for (const auto& id : c.permanent) m.makeSpeakerPermanent(id);
        m.reset(true);
        EXPECT_EQ(m.speakerIds().size(), c.permanent.size());
        EXPECT_EQ(m.highestSpeakerId(), c.highest);
        EXPECT_EQ(m.nextSpeakerId(), c.next);
    }
    // Without protection the permanent speaker 12 is dropped as well and numbering starts again
    // from 1.
    db.reset(false);
    EXPECT_EQ(db.speakerCount(), 0);
    EXPECT_EQ(db.nextSpeakerId(), 1);
    EXPECT_EQ(db.highestSpeakerId(), 0);
    EXPECT_TRUE(sink->contains("Speaker database reset"));
    db.upsertSpeakerValues("1", std::nullopt, managerAxis(0), {}, 1, std::nullopt, std::nullopt, 1, true);
    db.resetPermanentFlags();
    EXPECT_TRUE(db.permanentSpeakerIds().empty());
}

TEST(SpeakerManagerTest, SegmentReassignment) {
    auto db = defaultManager();
    {
        testsupport::ScopedLogSink sink;
        EXPECT_FALSE(db.reassignSegment(UUID::random(), "1", "2"));
        EXPECT_TRUE(sink->contains("One or both speakers not found: from=1, to=2"));
    }
    db.assignSpeaker(managerAxis(0), 5, 1);
    db.assignSpeaker(managerAxis(1), 5, 1);
    std::vector<RawEmbedding> fifty;
    // Distinct segment ids and rising timestamps make a history of 50 entries, to see whether a
    // move into a long history drops or reorders anything.
    for (int i = 0; i < 50; ++i) fifty.emplace_back(UUID::random(), managerAxis(2), Date(std::chrono::seconds(i)));
    db.upsertSpeakerValues("2", std::nullopt, managerAxis(1), fifty, 1, std::nullopt, std::nullopt, 5, false);
    // Copies taken before any move, used at the end to show which fields a reassignment leaves
    // alone.
    const Speaker source = *db.getSpeaker("1"), destination = *db.getSpeaker("2");
    const UUID segment = source.rawEmbeddings[0].segmentId;

    testsupport::ScopedLogSink sink;
    EXPECT_FALSE(db.reassignSegment(UUID::random(), "1", "3"));
    // A fixed id lets the expected log text be written out in full.
    const UUID unknown = *UUID::fromString("11111111-2222-4333-8444-555555555555");
    EXPECT_FALSE(db.reassignSegment(unknown, "1", "2"));
    EXPECT_TRUE(sink->contains("Segment 11111111-2222-4333-8444-555555555555 not found in speaker 1"));
    // Moving to its own speaker changes nothing and duplicates nothing.
    EXPECT_TRUE(db.reassignSegment(segment, "1", "1"));
    EXPECT_EQ(db.getSpeaker("1")->rawEmbeddings.size(), 1u);

    EXPECT_TRUE(db.reassignSegment(segment, "1", "2"));
    EXPECT_TRUE(sink->contains("Reassigned segment " + segment.uuidString() + " from 1 to 2"));
    const Speaker from = *db.getSpeaker("1"), to = *db.getSpeaker("2");
    EXPECT_TRUE(from.rawEmbeddings.empty());
    // The moved entry makes 50 + 1 = 51 and sits at the end, so nothing is trimmed to make room.
    ASSERT_EQ(to.rawEmbeddings.size(), 51u);
    EXPECT_EQ(to.rawEmbeddings.back().segmentId, segment);
    // Moving a segment transfers history alone. Current embeddings, the source's duration and the
    // destination's update count are not recalculated, so callers must not expect the voice
    // profiles to follow.
    EXPECT_EQ(from.currentEmbedding, source.currentEmbedding);
    EXPECT_EQ(to.currentEmbedding, destination.currentEmbedding);
    EXPECT_EQ(from.duration, source.duration);
    EXPECT_EQ(to.updateCount, destination.updateCount);
}

TEST(SpeakerManagerTest, GlobalStatistics) {
    auto empty = defaultManager();
    testsupport::ScopedLogSink sink;
    // An empty database returns before logging, and no average is taken over zero speakers.
    const auto none = empty.globalStatistics();
    EXPECT_EQ(none.speakerCount, 0);
    EXPECT_TRUE(sink->records().empty());
    struct Case {
        std::int64_t updatesA, updatesB;
        float durationA, durationB;
        const char* log;
        float confidence;
    };
    // Confidence is the average update count divided by 10. For 10 and 20 that is 1.5, which the
    // log shows as is while the returned value is capped at 1. For 3 and 5 both are 0.4. The total
    // of 12.34 seconds is logged with one decimal, as 12.3.
    for (const Case& c : {Case{10, 20, 6.0f, 6.34f, "Global stats - Speakers: 2, Duration: 12.3s, Avg confidence: 1.50, With history: 1", 1.0f},
                          Case{3, 5, 1.0f, 2.0f, "Global stats - Speakers: 2, Duration: 3.0s, Avg confidence: 0.40, With history: 1", 0.4f}}) {
        testsupport::ScopedLogSink local;
        auto db = defaultManager();
        // Given to speaker 1 and not to speaker 2, which is why one speaker with history is
        // expected.
        const std::vector<RawEmbedding> one{RawEmbedding(UUID::random(), managerAxis(0), Date{})};
        db.upsertSpeakerValues("1", std::nullopt, managerAxis(0), one, c.updatesA, std::nullopt, std::nullopt, c.durationA, false);
        db.upsertSpeakerValues("2", std::nullopt, managerAxis(1), {}, c.updatesB, std::nullopt, std::nullopt, c.durationB, false);
        const auto stats = db.globalStatistics();
        EXPECT_EQ(stats.speakerCount, 2);
        EXPECT_FLOAT_EQ(stats.totalDuration, c.durationA + c.durationB);
        EXPECT_FLOAT_EQ(stats.confidence, c.confidence);
        EXPECT_EQ(stats.speakersWithHistory, 1);
        EXPECT_EQ(local->messages().back(), c.log);
    }
}
