/*
 * Checks the free functions that compare, validate, blend and average embeddings, decide whether a
 * segment belongs to a speaker, and edit embedding histories. Tables of cases cover the numeric
 * rules, and short-lived log sinks collect what a call logs, so a refusal can be checked by its
 * return value and its message together. The history functions hand back new lists, which the
 * tests compare with the input they started from.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/SpeakerUtilities.h"

using namespace sonexa;
namespace SU = sonexa::SpeakerUtilities;
using namespace std::chrono_literals;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> utilityAxis(size_t index, size_t size = 256, float length = 1.0f) {
    std::vector<float> v(size, 0.0f);
    v[index % size] = length;
    return v;
}

const Date kStart = Date(std::chrono::seconds(1'700'000'000));

// Entry i lies on axis i and is stamped i seconds after the start, so the age of an entry shows
// which one it is.
std::vector<RawEmbedding> history(size_t count, Date start) {
    std::vector<RawEmbedding> h;
    for (size_t i = 0; i < count; ++i) h.emplace_back(UUID::random(), utilityAxis(i), start + std::chrono::seconds(i));
    return h;
}

} // namespace

TEST(SpeakerUtilitiesTest, CosineDistanceAndItsRefusals) {
    std::vector<float> mixed{3, 4};
    struct Case {
        std::vector<float> a, b;
        float distance;
        const char* log;
    };
    // Distance is 1 minus the cosine: 0 for the same direction, 1 for orthogonal and 2 for
    // opposite vectors. {3, 4} against {6, 8} gives 50 / (5 * 10) = 1 and so 0, because length
    // plays no part. Refused pairs get infinity, which lies beyond any finite threshold, so they
    // cannot pass for a match. A NaN component is reported in the same way as a zero magnitude.
    const Case cases[] = {
        {utilityAxis(0), utilityAxis(0), 0, nullptr},
        {{1, 0}, {-1, 0}, 2, nullptr},
        {utilityAxis(0), utilityAxis(1), 1, nullptr},
        {mixed, {6, 8}, 0, nullptr},
        {{1, 1}, {1, 0}, 1 - 1 / std::sqrt(2.0f), nullptr},
        {utilityAxis(0), utilityAxis(0, 128), inf, "Invalid embeddings: a.count=256, b.count=128"},
        {{}, {}, inf, "Invalid embeddings: a.count=0, b.count=0"},
        {std::vector<float>(4, 0.0f), {1, 0, 0, 0}, inf, "Zero magnitude embedding detected"},
        {{kNaN, 1}, {1, 0}, inf, "Zero magnitude embedding detected"},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so records of an earlier case do not enter the count.
        testsupport::ScopedLogSink sink;
        const float d = SU::cosineDistance(c.a, c.b);
        if (std::isinf(c.distance))
            EXPECT_TRUE(std::isinf(d));
        else
            EXPECT_NEAR(d, c.distance, 1e-6);
        if (c.log) {
            ASSERT_EQ(sink->records().size(), 1u) << c.log;
            EXPECT_EQ(sink->records()[0].message, c.log);
            EXPECT_EQ(sink->records()[0].category, "SpeakerUtilities");
        } else {
            EXPECT_TRUE(sink->records().empty());
        }
    }
}

TEST(SpeakerUtilitiesTest, EmbeddingValidation) {
    struct Case {
        std::vector<float> values;
        bool valid;
        const char* log;
        sonexa::OSLogType type;
    };
    // {0.05, 0.05} has length 0.0707, under the floor of 0.1, while {0.1, 0.1} has 0.1414 and
    // passes. Magnitude is tested before finiteness: an infinite length clears the floor and is
    // caught by the second test, whereas a NaN length already fails the first, hence its low
    // magnitude message.
    const Case cases[] = {
        {{}, false, "Empty embedding", OSLogType::error},
        {std::vector<float>(8, 0.0f), false, "Low magnitude embedding: 0.0", OSLogType::error},
        {{0.05f, 0.05f}, false, "Low magnitude embedding: 0.07071068", OSLogType::error},
        {{inf, 1}, false, "Embedding contains NaN or Inf", OSLogType::error},
        {{kNaN, 1}, false, "Low magnitude embedding: nan", OSLogType::error},
        {{0.1f, 0.1f}, true, nullptr, OSLogType::error},
    };
    for (const Case& c : cases) {
        testsupport::ScopedLogSink sink;
        EXPECT_EQ(SU::validateEmbedding(c.values, 0.1f), c.valid);
        if (c.log) {
            ASSERT_EQ(sink->messages(), std::vector<std::string>{c.log});
            EXPECT_EQ(sink->records()[0].type, c.type); // warning and error both use the error type
        } else {
            EXPECT_TRUE(sink->records().empty());
        }
    }
}

TEST(SpeakerUtilitiesTest, AssignmentDecisions) {
    struct Case {
        float distance, duration;
        bool assign, update;
        const char* reason;
        const SU::AssignmentConfig* config;
    };
    const auto* d = &SU::AssignmentConfig::defaultConfig;
    // A distance of 0.1 is assigned even for half a second, but the print is updated only with the
    // longer segment. At five seconds, 0.5 is near enough to assign yet too far to update, while
    // 0.4 does both. A NaN distance satisfies no comparison and ends at the duration reason,
    // although five seconds is long enough in other rows.
    const Case cases[] = {
        {0.1f, 0.5f, true, false, "Very high confidence match", d},
        {0.1f, 5, true, true, "Very high confidence match", d},
        {0.5f, 5, true, false, "Sufficient confidence and duration", d},
        {0.4f, 5, true, true, "Sufficient confidence and duration", d},
        {0.4f, 0.5f, false, false, "Duration too short", d},
        {0.65f, 5, false, false, "Distance too far", d},
        {0.6f, 5, false, false, "Distance too far", &SU::AssignmentConfig::strict},
        {kNaN, 5, false, false, "Duration too short", d},
    };
    for (const Case& c : cases) {
        const auto decision = SU::makeAssignmentDecision(c.distance, c.duration, *c.config);
        EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance;
        EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance;
        EXPECT_EQ(decision.reason, c.reason) << c.distance;
        // 1 - NaN is NaN, which is unequal even to itself, so that row has no confidence to
        // compare.
        if (!std::isnan(c.distance)) {
            EXPECT_FLOAT_EQ(decision.confidence, 1 - c.distance);
        }
    }
}

TEST(SpeakerUtilitiesTest, ClosestSpeakerBlendingAndAveraging) {
    // Seen from {1, 0, 0}, a and b both have a cosine of 1 / sqrt(2), a distance of about 0.293,
    // and c is orthogonal at 1. Order in the list therefore decides between a and b.
    const std::vector<Speaker> speakers{Speaker("a", "A", {1, 1, 0}, 1), Speaker("b", "B", {1, 0, 1}, 1),
                                        Speaker("c", "C", {0, 0, 1}, 1)};
    const auto [closest, distance] = SU::findClosestSpeaker({1, 0, 0}, speakers);
    EXPECT_EQ(closest->id, "a"); // a and b tie; the first wins
    EXPECT_NEAR(distance, 1 - 1 / std::sqrt(2.0f), 1e-6);
    // Without candidates the distance is infinite, so a caller that only compares it with a
    // threshold finds no match either.
    const auto none = SU::findClosestSpeaker({1, 0, 0}, {});
    EXPECT_FALSE(none.first.has_value());
    EXPECT_TRUE(std::isinf(none.second));

    // The last argument weights the current embedding: 1 keeps only its direction, 0 only that of
    // the new one. The results have unit length although the inputs have lengths 2 and 3.
    EXPECT_EQ(*SU::blendEmbeddings({2, 0}, {0, 3}, 1), (std::vector<float>{1, 0}));
    EXPECT_EQ(*SU::blendEmbeddings({2, 0}, {0, 3}, 0), (std::vector<float>{0, 1}));
    for (const auto& [current, next] : {std::pair<std::vector<float>, std::vector<float>>{{}, {1, 0}},
                                        {{1, 0}, {1, 0, 0}}}) {
        testsupport::ScopedLogSink sink;
        EXPECT_FALSE(SU::blendEmbeddings(current, next, 0.5f).has_value());
        EXPECT_TRUE(sink->contains("Invalid embeddings for update"));
    }
    // The first embedding sets the length, so the three-element one is skipped. The mean {0.5,
    // 0.5} is then scaled to about 0.7071 in each component. An empty first embedding gives no
    // average even if a later one has values.
    const auto mean = SU::averageEmbeddings({{1, 0}, {0, 1}, {5, 5, 5}});
    EXPECT_NEAR((*mean)[0], 1 / std::sqrt(2.0f), 1e-6);
    EXPECT_FALSE(SU::averageEmbeddings({}).has_value());
    EXPECT_FALSE(SU::averageEmbeddings({{}, {1}}).has_value());
}

TEST(SpeakerUtilitiesTest, SpeakerCreation) {
    const auto& config = SU::AssignmentConfig::defaultConfig;
    // std::get throws if the variant holds the other alternative, so an unexpected success or
    // failure fails the test here. The minimum is inclusive: 3.5 is refused, and exactly 4.0
    // passes below.
    const auto tooShort = SU::prepareSpeakerCreation("4", std::nullopt, utilityAxis(0), 3.5f, config);
    EXPECT_EQ(std::get<SU::SpeakerCreationFailure>(tooShort).reason, "Duration 3.5 < minimum 4.0");
    const auto weak = SU::prepareSpeakerCreation("4", std::nullopt, std::vector<float>(4, 0.0f), 4.0f, config);
    EXPECT_EQ(std::get<SU::SpeakerCreationFailure>(weak).reason, "Invalid embedding: failed quality checks");
    const auto ok = SU::prepareSpeakerCreation("4", std::nullopt, {0, 2}, 4.0f, config);
    const auto& params = std::get<SU::SpeakerCreationParams>(ok);
    EXPECT_EQ(params.name, "Speaker 4");
    EXPECT_EQ(params.embedding, (std::vector<float>{0, 1}));

    testsupport::ScopedLogSink sink;
    // The caller gets only an empty optional; the reason for the refusal goes to the log.
    EXPECT_FALSE(SU::createSpeaker("5", "Eve", utilityAxis(0), 1.0f, config).has_value());
    EXPECT_TRUE(sink->contains("Failed to create speaker: Duration 1.0 < minimum 4.0"));
    const auto created = SU::createSpeaker("5", "Eve", utilityAxis(0, 256, 3), 4.0f, config);
    EXPECT_EQ(created->name, "Eve");
    EXPECT_EQ(created->currentEmbedding, utilityAxis(0));
    // The first segment counts as an update but is not a history entry, so the count is 1 while
    // the history is empty.
    EXPECT_EQ(created->updateCount, 1);
    EXPECT_TRUE(created->rawEmbeddings.empty());
    EXPECT_FALSE(created->isPermanent);
}

TEST(SpeakerUtilitiesTest, HistoryListOperations) {
    struct Case {
        size_t before, after;
        bool many;
    };
    // The flag is still false when the returned list holds two entries and turns true at three. A
    // full list stays at 50, and the second entry of the input moves to the front.
    for (const Case& c : {Case{50, 50, true}, Case{2, 3, true}, Case{1, 2, false}}) {
        const auto h = history(c.before, kStart);
        const auto [updated, many] = SU::appendRawEmbedding(h, UUID::random(), utilityAxis(9, 256, 2), kStart + 1h, 50);
        ASSERT_TRUE(updated.has_value());
        EXPECT_EQ(updated->size(), c.after);
        EXPECT_EQ(many, c.many);
        // The length of 2 passed in is gone: entries are stored at unit length, so a louder vector
        // gets no extra weight in a later average.
        EXPECT_EQ(updated->back().embedding, utilityAxis(9));
        if (c.before == 50) {
            EXPECT_EQ(updated->front().segmentId, h[1].segmentId);
        }
    }
    {
        testsupport::ScopedLogSink sink;
        // Written with lower-case hex digits because the log message is expected to show the id in
        // capitals.
        const UUID id = *UUID::fromString("00000000-0000-4000-8000-0000000000ab");
        EXPECT_FALSE(SU::appendRawEmbedding({}, id, {0, 0}, kStart, 50).first.has_value());
        EXPECT_TRUE(sink->contains("Invalid embedding for segment 00000000-0000-4000-8000-0000000000AB"));
    }
    {
        testsupport::ScopedLogSink sink;
        // Too short a segment is an ordinary outcome, so nothing is returned and nothing is
        // logged.
        EXPECT_FALSE(SU::updateEmbeddingWithSegment(utilityAxis(0), {}, utilityAxis(1), UUID::random(), 1, 0.5f, 0.9f, 1.0f));
        EXPECT_TRUE(sink->records().empty());
        // 128 and 256 elements cannot be blended, yet the segment still counts: it joins the
        // history and raises the duration from 1 to 1 + 2 = 3. Only the new print is absent, so a
        // caller must check for it separately from the result itself.
        const auto result = SU::updateEmbeddingWithSegment(utilityAxis(0, 128), {}, utilityAxis(1), UUID::random(), 1, 2, 0.9f, 1.0f);
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->updatedMainEmbedding.has_value());
        EXPECT_EQ(result->updatedRawEmbeddings.size(), 1u);
        EXPECT_EQ(result->updatedDuration, 3.0f);
        EXPECT_TRUE(sink->contains("Invalid embeddings for update"));
    }
    const auto h = history(3, kStart);
    const auto removed = SU::removeEmbedding(h, h[1].segmentId);
    EXPECT_EQ(removed.history.size(), 2u);
    EXPECT_EQ(removed.removed->segmentId, h[1].segmentId);
    EXPECT_TRUE(removed.hasRemaining);
    // hasRemaining is false when nothing was removed, although three entries are left, so it does
    // not tell whether the history is empty.
    const auto missing = SU::removeEmbedding(h, UUID::random());
    EXPECT_EQ(missing.history.size(), 3u);
    EXPECT_FALSE(missing.removed.has_value());
    EXPECT_FALSE(missing.hasRemaining);

    // The first list covers +0s to +39s and the second +100s to +119s, sixty entries for 50
    // places, so all the losses fall on the first list. The durations still add up in full, 2 + 3.
    const auto merged = SU::mergeSpeakerData(history(40, kStart), 2, history(20, kStart + 100s), 3, 50);
    ASSERT_EQ(merged.history.size(), 50u);
    EXPECT_EQ(merged.history.front().timestamp, kStart + 10s); // the ten oldest are gone
    EXPECT_EQ(merged.history.back().timestamp, kStart + 119s);
    EXPECT_EQ(merged.duration, 5.0f);
    ASSERT_TRUE(merged.mainEmbedding.has_value());
    // Two empty histories leave nothing to average, so there is no main embedding, only the summed
    // duration.
    const auto empty = SU::mergeSpeakerData({}, 1, {}, 2, 50);
    EXPECT_TRUE(empty.history.empty());
    EXPECT_FALSE(empty.mainEmbedding.has_value());
    EXPECT_EQ(empty.duration, 3.0f);
}
