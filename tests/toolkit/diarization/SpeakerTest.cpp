/*
 * Pins down how a speaker's voice print, raw embedding history, merging, identity and JSON form
 * behave. The helpers build unit vectors along one axis, so expected means can be worked out by
 * hand, and stamp history entries one second apart from a fixed date, so evictions show in the
 * timestamps. Some tests write rawEmbeddings directly to reach states that addRawEmbedding would
 * not leave behind, such as a history longer than its cap.
 */
#include <nlohmann/json.hpp>
#include <cmath>
#include <unordered_set>

#include <gtest/gtest.h>

#include "toolkit/diarization/Speaker.h"

using namespace sonexa;
using namespace std::chrono_literals;

namespace {

// The index wraps at the size, so axis(256) equals axis(0), and the size must not be 0. Different
// indexes below the size give orthogonal vectors.
std::vector<float> axis(size_t index, size_t size = 256, float length = 1.0f) {
    std::vector<float> v(size, 0.0f);
    v[index % size] = length;
    return v;
}

RawEmbedding entry(size_t index, Date when, size_t size = 256) { return RawEmbedding(UUID::random(), axis(index, size), when); }

// Entries go through addRawEmbedding, so a count above 50 would leave only the newest 50. The
// speaker itself starts with a duration of 1, which the merge test adds to.
Speaker withHistory(const std::string& id, size_t count, Date start, size_t firstAxis = 0) {
    Speaker s(id, std::nullopt, axis(firstAxis), 1.0f);
    for (size_t i = 0; i < count; ++i) s.addRawEmbedding(entry(firstAxis + i, start + std::chrono::seconds(i)));
    return s;
}

// Lies in the past, so an update that stamps the present time compares as later, while an ignored
// one leaves updatedAt equal to it.
const Date t0 = Date(std::chrono::seconds(1'700'000'000));

} // namespace

TEST(SpeakerTest, ConstructionNormalisesAndNamesByTheId) {
    // {3, 4} has length 5, so the first component becomes 3 / 5 = 0.6. Without an id a UUID text
    // of 36 characters is made, and the missing name falls back to it.
    const Speaker anonymous(std::nullopt, std::nullopt, {3, 4}, 2.0f);
    EXPECT_EQ(anonymous.id.size(), 36u);
    EXPECT_EQ(anonymous.name, anonymous.id);
    EXPECT_FLOAT_EQ(anonymous.currentEmbedding[0], 0.6f);
    EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());
    // A zero vector has no direction to scale, so it stays zero instead of becoming NaN through a
    // division by zero.
    const Speaker zero("1", "A", std::vector<float>(4, 0.0f), 0);
    EXPECT_EQ(zero.currentEmbedding, std::vector<float>(4, 0.0f));
}

TEST(SpeakerTest, UpdateIgnoresWeakEmbeddingsAndBlendsTheRest) {
    for (const auto& weak : {std::vector<float>(256, 0.0f), std::vector<float>{0.0999f}}) {
        Speaker s("1", "A", axis(0), 1.0f, t0, t0);
        s.updateMainEmbedding(weak, 2.0f, 0.9f, UUID::random());
        EXPECT_EQ(s.duration, 1.0f);
        EXPECT_EQ(s.updateCount, 1);
        EXPECT_TRUE(s.rawEmbeddings.empty());
        EXPECT_EQ(s.updatedAt, t0);
    }
    // The earlier voice print is not in the history, so the new one is the normalised new embedding.
    Speaker s("1", "A", axis(0), 1.0f, t0, t0);
    // The entry is stored at unit length; otherwise its length of 5 would outweigh axis 2 in the
    // mean checked further down.
    s.updateMainEmbedding(axis(1, 256, 5.0f), 2.0f, 0.9f, UUID::random());
    EXPECT_NEAR(s.currentEmbedding[1], 1.0f, 1e-6);
    EXPECT_NEAR(s.currentEmbedding[0], 0.0f, 1e-6);
    EXPECT_EQ(s.duration, 3.0f);
    EXPECT_EQ(s.updateCount, 2);
    EXPECT_EQ(s.rawEmbeddings.size(), 1u);
    EXPECT_GT(s.updatedAt, t0);
    // With a history the print is normalise(0.9 * mean + 0.1 * new).
    s.updateMainEmbedding(axis(2), 1.0f, 0.9f, UUID::random());
    std::vector<float> expected(256, 0.0f);
    const float m = 1 / std::sqrt(2.0f); // the normalised mean of axes 1 and 2
    // Axis 2 counts in both the mean and the new part, so the new entry joins the history before
    // the mean is taken. The parts are about 0.6364 and 0.7364 with a length of 0.9733, which puts
    // the print near 0.654 and 0.757.
    expected[1] = 0.9f * m;
    expected[2] = 0.9f * m + 0.1f;
    const float norm = std::sqrt(expected[1] * expected[1] + expected[2] * expected[2]);
    EXPECT_NEAR(s.currentEmbedding[1], expected[1] / norm, 1e-5);
    EXPECT_NEAR(s.currentEmbedding[2], expected[2] / norm, 1e-5);
}

TEST(SpeakerTest, HistoryCapEvictsTheOldest) {
    // 49 entries leave one place free: the next addition fills the list and the one after it is
    // the first to evict.
    Speaker s = withHistory("1", 49, t0);
    s.addRawEmbedding(entry(100, t0 + 100s));
    EXPECT_EQ(s.rawEmbeddings.size(), 50u);
    // Copied before the eviction, because the front is a different entry afterwards. The failed
    // removal then proves that this very entry has left.
    const UUID oldest = s.rawEmbeddings.front().segmentId;
    s.addRawEmbedding(entry(101, t0 + 101s));
    EXPECT_EQ(s.rawEmbeddings.size(), 50u);
    EXPECT_FALSE(s.removeRawEmbedding(oldest).has_value());
    EXPECT_EQ(s.rawEmbeddings.back().timestamp, t0 + 101s);
    s.addRawEmbedding(RawEmbedding(UUID::random(), std::vector<float>(256, 0.0f), t0)); // ignored
    EXPECT_EQ(s.rawEmbeddings.back().timestamp, t0 + 101s);
}

TEST(SpeakerTest, RecalculationAveragesEntriesOfTheFirstLength) {
    Speaker s("1", "A", axis(0), 1.0f);
    // The 128-element entry does not match the length of the first and is left out, so only axes 0
    // and 1 are averaged.
    s.rawEmbeddings = {entry(0, t0), entry(1, t0, 128), entry(1, t0)};
    s.recalculateMainEmbedding();
    EXPECT_NEAR(s.currentEmbedding[0], 1 / std::sqrt(2.0f), 1e-6);
    EXPECT_NEAR(s.currentEmbedding[1], 1 / std::sqrt(2.0f), 1e-6);
    EXPECT_EQ(s.currentEmbedding.size(), 256u);
    Speaker empty("2", "B", axis(3), 1.0f, t0, t0);
    // An empty first entry gives no length to average over, and the valid second one does not
    // stand in for it, so print and date stay as they were.
    empty.rawEmbeddings = {RawEmbedding(UUID::random(), {}, t0), entry(1, t0)};
    empty.recalculateMainEmbedding();
    EXPECT_EQ(empty.currentEmbedding, axis(3));
    EXPECT_EQ(empty.updatedAt, t0);
}

TEST(SpeakerTest, MergeKeepsTheNewestInTimeOrderSoTheCapDropsTheOldest) {
    struct Case {
        size_t mine, theirs;
        bool interleaved;
    };
    // 30 + 30 overflows with all of b later than a, 20 + 30 lands exactly on the cap, and in 40 +
    // 20 the entries of b fall half a second after the first twenty of a, so a plain append would
    // break the time order.
    for (const Case& c : {Case{30, 30, false}, Case{20, 30, false}, Case{40, 20, true}}) {
        SCOPED_TRACE(std::to_string(c.mine) + "+" + std::to_string(c.theirs));
        Speaker a = withHistory("1", c.mine, t0);
        a.updateCount = 3;
        Speaker b = withHistory("2", c.theirs, c.interleaved ? t0 + 500ms : t0 + 1000s, 100);
        b.updateCount = 4;
        b.duration = 2.5f;
        a.merge(b);
        const size_t kept = std::min<size_t>(50, c.mine + c.theirs);
        ASSERT_EQ(a.rawEmbeddings.size(), kept);
        for (size_t i = 1; i < kept; ++i) EXPECT_LE(a.rawEmbeddings[i - 1].timestamp, a.rawEmbeddings[i].timestamp);
        // The dropped entries are the oldest ones.
        std::vector<Date> all;
        for (size_t i = 0; i < c.mine; ++i) all.push_back(t0 + std::chrono::seconds(i));
        for (size_t i = 0; i < c.theirs; ++i)
            all.push_back((c.interleaved ? t0 + 500ms : t0 + 1000s) + std::chrono::seconds(i));
        std::sort(all.begin(), all.end());
        // For 30 + 30, sixty dates lose ten, so the front is all[10], the entry of a at t0 + 10s.
        EXPECT_EQ(a.rawEmbeddings.front().timestamp, all[all.size() - kept]);
        // Counts and durations add up, 3 + 4 and 1 + 2.5, whatever the cap drops from the history.
        EXPECT_EQ(a.updateCount, 7);
        EXPECT_EQ(a.duration, 3.5f);
        EXPECT_EQ(a.name, "1");
        EXPECT_EQ(a.id, "1");
        // A later addition at the cap drops the oldest entry, never the newest.
        const Date newest = a.rawEmbeddings.back().timestamp;
        a.addRawEmbedding(entry(7, newest + 1s));
        if (kept == 50) {
            EXPECT_EQ(a.rawEmbeddings.size(), 50u);
            EXPECT_EQ(a.rawEmbeddings.front().timestamp, all[all.size() - kept + 1]);
        }
        EXPECT_EQ(a.rawEmbeddings[a.rawEmbeddings.size() - 2].timestamp, newest);
    }
    Speaker named("1", "A", axis(0), 1);
    named.merge(Speaker("2", "B", axis(1), 1), "Renamed");
    EXPECT_EQ(named.name, "Renamed");
}

TEST(SpeakerTest, RemovingHistoryEntries) {
    Speaker s("1", "A", axis(5), 1.0f, t0, t0);
    // The entry lies on axis 1 and the print on axis 5, so a print rebuilt from the history would
    // be noticed.
    s.rawEmbeddings = {entry(1, t0)};
    const UUID only = s.rawEmbeddings[0].segmentId;
    EXPECT_FALSE(s.removeRawEmbedding(UUID::random()).has_value());
    // Taking out the last entry leaves nothing to average, so the print is kept rather than reset.
    const auto removed = s.removeRawEmbedding(only);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->segmentId, only);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_EQ(s.currentEmbedding, axis(5));
    EXPECT_EQ(s.updatedAt, t0);
}

TEST(SpeakerTest, IdentityAndSnapshots) {
    // Equality and hash go by the id alone; name, embedding and duration differ here.
    const Speaker a("7", "A", axis(0), 1), b("7", "B", axis(1), 2);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
    struct Case {
        std::string id;
        std::optional<std::int64_t> number;
    };
    // A text that reads as a whole signed 64-bit number becomes the snapshot id, with a leading
    // plus allowed. The others, among them twenty digits that exceed the range, get a substitute
    // that is only required not to be negative.
    for (const Case& c : {Case{"42", 42}, Case{"+5", 5}, Case{"-7", -7}, Case{"4 2", {}}, Case{"abc", {}}, Case{"", {}},
                          Case{"99999999999999999999", {}}, Case{"+-3", {}}}) {
        Speaker s(c.id, "N", axis(0), 1);
        const SendableSpeaker snapshot = s.toSendable();
        if (c.number)
            EXPECT_EQ(snapshot.id, *c.number) << c.id;
        else
            EXPECT_GE(snapshot.id, 0) << c.id;
        EXPECT_EQ(snapshot.mainEmbedding, s.currentEmbedding);
    }
    // Unlike speakers, snapshots with the same id but different names are unequal. Their hashes
    // still agree, which hash containers accept as a collision.
    const SendableSpeaker x(3, "", 1, {}, t0, t0), y(3, "Bob", 1, {}, t0, t0);
    EXPECT_EQ(x.displayName(), "Speaker #3");
    EXPECT_EQ(y.displayName(), "Bob");
    EXPECT_NE(x, y);
    EXPECT_EQ(std::hash<SendableSpeaker>{}(x), std::hash<SendableSpeaker>{}(y));
}

TEST(SpeakerTest, CodingRequiresEveryKeyAndKeepsValuesAsStored) {
    Speaker s("3", "C", axis(0), 1.0f);
    // Pushing directly bypasses the cap, so 80 entries show that decoding does not trim the list.
    for (size_t i = 0; i < 80; ++i) s.rawEmbeddings.push_back(entry(i, t0 + std::chrono::seconds(i)));
    s.currentEmbedding = {2, 0}; // not unit length: decoding keeps it
    s.updateCount = 9;
    s.isPermanent = true;
    const nlohmann::json json = s;
    const std::vector<std::string> keys{"id", "name", "currentEmbedding", "duration", "createdAt",
                                        "updatedAt", "updateCount", "rawEmbeddings", "isPermanent"};
    for (const auto& key : keys) EXPECT_TRUE(json.contains(key)) << key;
    const Speaker back = speakerFromJson(json);
    EXPECT_EQ(back.rawEmbeddings.size(), 80u);
    EXPECT_EQ(back.currentEmbedding, (std::vector<float>{2, 0}));
    EXPECT_EQ(back.updateCount, 9);
    EXPECT_TRUE(back.isPermanent);
    EXPECT_EQ(back.rawEmbeddings[5].segmentId, s.rawEmbeddings[5].segmentId);
    // The cast truncates, so a rounding difference below one millisecond in the stored date is
    // accepted.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(back.createdAt - s.createdAt).count(), 0);
    for (const auto& key : keys) {
        // A fresh copy for each key leaves exactly one key missing at a time.
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_ANY_THROW(speakerFromJson(missing)) << key;
    }
    nlohmann::json wrongType = json;
    wrongType["isPermanent"] = "yes";
    EXPECT_ANY_THROW(speakerFromJson(wrongType));
}
