/*
 * Exercises ids through their text form, their raw bytes and their use in containers. Parsing
 * gives an optional that is empty for malformed text, and formatting gives 36 upper-case
 * characters that parse back to an equal id. Random ids come either from a generator the caller
 * passes, which makes them repeatable, or from a source inside the class that several threads may
 * draw from at once.
 */
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/UUID.h"

using platform::UUID;

TEST(UUIDTest, TextFormRoundTripsAndRandomIdsDiffer) {
    std::mt19937_64 generator(7);
    UUID first = UUID::random(generator);
    UUID second = UUID::random(generator);
    EXPECT_NE(first, second);
    std::string text = first.uuidString();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it.
    EXPECT_EQ(text[14], '4'); // version 4
    EXPECT_EQ(UUID::fromString(text), first);
    EXPECT_EQ(UUID::fromString("not-a-uuid"), std::nullopt);
    EXPECT_EQ(UUID::fromString("123e4567-e89b-12d3-a456-42661417400g"), std::nullopt);
    EXPECT_EQ(UUID::fromString("123e4567-e89b-12d3-a456-426614174000")->uuidString(),
              "123E4567-E89B-12D3-A456-426614174000");
}

// The version digit of the first id is D, so parsing must not insist on version 4.
TEST(UUIDTest, TextRoundTripsInUpperCaseAndRejectsMalformedText) {
    const auto id = UUID::fromString("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    for (const char* bad : {"", "6F9619FF8B86D011B42D00C04FC964FF", "6F9619FF-8B86-D011-B42D-00C04FC964F",
                            "6F9619FF-8B86-D011-B42D-00C04FC964FG", "6F9619FF_8B86-D011-B42D-00C04FC964FF",
                            "6F9619FF-8B86-D011-B42D-00C04FC964FFF"})
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    const UUID random = UUID::random();
    EXPECT_EQ(random.uuidString()[14], '4');
    EXPECT_EQ(UUID::fromString(random.uuidString()), random);
}

TEST(UUIDTest, SameGeneratorSeedRepeatsTheIdsAndTheVariantBitsHold) {
    // Equal seeds keep both generators in step as long as each turn draws exactly one id from
    // each.
    std::mt19937_64 a(42), b(42);
    for (int i = 0; i < 100; ++i) {
        const UUID id = UUID::random(a);
        EXPECT_EQ(id, UUID::random(b));
        EXPECT_EQ(id.bytes[6] >> 4, 0x4);
        // The top two bits must be 10, which leaves 8, 9, A or B as the first digit of the fourth
        // group, at index 19.
        EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
        EXPECT_TRUE(std::string("89AB").find(id.uuidString()[19]) != std::string::npos);
    }
}

TEST(UUIDTest, OrderAndHashFollowTheBytes) {
    const UUID low = *UUID::fromString("00000000-0000-4000-8000-000000000001");
    const UUID high = *UUID::fromString("00000000-0000-4000-8000-000000000002");
    EXPECT_LT(low, high);
    EXPECT_EQ(std::hash<UUID>{}(low), std::hash<UUID>{}(*UUID::fromString(low.uuidString())));
    const std::unordered_set<UUID> set{low, high, low};
    EXPECT_EQ(set.size(), 2u);
}

TEST(UUIDTest, ThreadsDrawDistinctIds) {
    constexpr int threads = 4, perThread = 2000;
    std::vector<std::vector<UUID>> drawn(threads);
    {
        // Each jthread joins when the vector is destroyed, so the closing brace waits for the
        // workers before drawn is read. Every worker appends only to its own inner vector, and the
        // outer one is never resized meanwhile, so no lock is needed.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&drawn, t] {
                for (int i = 0; i < perThread; ++i) drawn[static_cast<std::size_t>(t)].push_back(UUID::random());
            });
    }
    // A repeated id would collapse in the set and leave fewer than 4 * 2000 = 8000 entries.
    std::set<UUID> all;
    for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
}
