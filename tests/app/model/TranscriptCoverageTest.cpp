/*
 * Checks the record of covered time stretches that is kept separately for each audio source. Added
 * stretches merge into a sorted list without overlaps; from that list and a track length come the
 * gaps still missing, and the whole record can go to JSON and back. The table cases fill only the
 * microphone track, so the system track shows that the two do not mix.
 */
#include <limits>

#include <gtest/gtest.h>

#include "app/model/TranscriptCoverage.h"

using namespace parlora;
using Stretch = TranscriptCoverage::Stretch;
using Stretches = std::vector<Stretch>;

namespace {

// Adds the stretches in the order given, so a case can test late arrivals.
TranscriptCoverage microphone(const Stretches& stretches) {
    TranscriptCoverage coverage;
    for (const Stretch& s : stretches) coverage.add(AudioSource::microphone, s.start, s.end);
    return coverage;
}

} // namespace

// Chunks come back in any order and overlap by their context: what is covered is their union.
TEST(TranscriptCoverage, JoinsStretchesThatMeetOrOverlapAndIgnoresEmptyOnes) {
    struct Case {
        const char* name;
        Stretches added;
        Stretches covered;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In "one bridging two", 1 to 5 overlaps both 0 to 2 and 4 to 6, so three stretches become
    // one. A stretch of no or negative length, or with a NaN bound, leaves nothing behind.
    const Case cases[] = {
        {"overlapping chunks", {{0, 5}, {3, 8}, {6, 9}}, {{0, 9}}},
        {"out of order with a hole", {{11, 16}, {0, 5}, {3, 8}}, {{0, 8}, {11, 16}}},
        {"touching", {{0, 5}, {5, 7}}, {{0, 7}}},
        {"one bridging two", {{0, 2}, {4, 6}, {1, 5}}, {{0, 6}}},
        {"contained", {{0, 10}, {2, 3}}, {{0, 10}}},
        {"empty, reversed and not a number", {{2, 2}, {5, 4}, {nan, 3}, {1, nan}}, {}},
        {"before the start is cut", {{-2, 1}}, {{0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TranscriptCoverage coverage = microphone(c.added);
        EXPECT_EQ(coverage.of(AudioSource::microphone), c.covered);
        EXPECT_TRUE(coverage.of(AudioSource::system).empty());
        EXPECT_EQ(coverage.empty(), c.covered.empty());
    }
}

TEST(TranscriptCoverage, MissingIsWhatOfTheTrackNoStretchCoversLeavingOutSlivers) {
    struct Case {
        const char* name;
        Stretches covered;
        double length;
        Stretches missing;
    };
    // Gaps are looked for between 0 and the track length only: with 0 to 12 and 20 to 40 covered
    // in a track of 30, just 12 to 20 is missing. A leftover of 0.1 is below the 0.25 passed in
    // the loop and is not reported.
    const Case cases[] = {
        {"nothing covered", {}, 30, {{0, 30}}},
        {"all covered", {{0, 30}}, 30, {}},
        {"first chunks failed", {{9, 30}}, 30, {{0, 9}}},
        {"a chunk in the middle", {{0, 11}, {12, 30}}, 30, {{11, 12}}},
        {"the tail", {{0, 29}}, 31, {{29, 31}}},
        {"a sliver at the end is no gap", {{0, 29.9}}, 30, {}},
        {"a sliver between is no gap", {{0, 10}, {10.1, 30}}, 30, {}},
        {"covered past the file's end", {{0, 12}, {20, 40}}, 30, {{12, 20}}},
        {"covered only after the end", {{40, 50}}, 30, {{0, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(microphone(c.covered).missing(AudioSource::microphone, c.length, 0.25), c.missing);
        EXPECT_EQ(microphone(c.covered).missing(AudioSource::system, c.length, 0.25), (Stretches{{0, c.length}}))
            << "the other track is not covered by them";
    }
}

TEST(TranscriptCoverage, TravelsAsJsonAndRefusesWhatIsNotSuchADocument) {
    TranscriptCoverage coverage = microphone({{0, 5.5}, {8, 12}});
    // A stretch on the second track makes the round trip prove that both tracks are written and
    // told apart.
    coverage.add(AudioSource::system, 3, 4);
    const std::optional<TranscriptCoverage> back = TranscriptCoverage::fromJson(coverage.toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, coverage);
    // An empty optional would not equal this value, so "{}" has to parse as valid, empty coverage.
    EXPECT_EQ(TranscriptCoverage::fromJson("{}"), TranscriptCoverage{});

    // One malformed part refuses the whole document: a wrong top level, a track that is no list, a
    // pair with one or three entries, or a bound that is no number.
    for (const char* bad : {"", "[]", "kaputt", R"({"microphone": 3})", R"({"microphone": [[1]]})",
                            R"({"system": [["a", 2]]})", R"({"microphone": [[1, 2, 3]]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(TranscriptCoverage::fromJson(bad));
    }
}
