/*
 * Checks how speaking time is added up per speaker label and how a label gets its colour. Each
 * table case builds a meeting in memory, runs the calculation and compares the rows by position,
 * so the sorting is tested along with sums, names and shares. The last test checks the palette
 * index itself, which the row colours depend on.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "app/model/SpeakingTimeStats.h"
#include "app/model/Theme.h"
#include "ModelFixtures.h"

using namespace parlora;

namespace {

// A label of nullopt makes an unlabelled segment. Times go in unchecked, so a case can pass
// reversed or NaN ones.
Meeting meetingWith(std::vector<std::tuple<std::optional<std::string>, double, double>> segments)
{
    Meeting m = Meeting::startingNow("Stats");
    m.transcript = Transcript{{}, "de"};
    for (const auto& [label, start, end] : segments)
        m.transcript->segments.push_back(TranscriptSegment{Uuid::random(), "x", start, end, label, AudioSource::system});
    return m;
}

struct Row {
    std::string id;
    std::string name;
    double seconds;
    double share;
};

} // namespace

TEST(SpeakingTimeStatsTest, TotalsSharesAndOrder)
{
    struct Case {
        const char* what;
        Meeting meeting;
        std::vector<Row> expected;
    };
    const SpeakingTimeStats::DisplayNames names{{"Speaker A", "Anna"}};
    // Rows come by falling seconds, then by label. With two labels, Speaker A has 20 + 10 = 30 of
    // 40 seconds, a share of 0.75; the 59 seconds of Audio count neither as a row nor in the
    // total. The backwards segment adds 16 - 20 = -4, which leaves A with 6.
    const Case cases[] = {
        {"no transcript", Meeting::startingNow("x"), {}},
        {"only unlabelled and sound markers", meetingWith({{std::nullopt, 0, 5}, {"Audio", 5, 9}}), {}},
        {"two labels",
         meetingWith({{"You", 0, 10}, {"Speaker A", 10, 30}, {"Speaker A", 30, 40}, {"Audio", 40, 99}}),
         {{"Speaker A", "Anna", 30, 0.75}, {"You", "You", 10, 0.25}}},
        {"zero total", meetingWith({{"You", 5, 5}, {"B", 7, 7}}), {{"B", "B", 0, 0}, {"You", "You", 0, 0}}},
        {"backwards segment lowers its label", meetingWith({{"A", 0, 10}, {"A", 20, 16}, {"B", 0, 4}}),
         {{"A", "A", 6, 0.6}, {"B", "B", 4, 0.4}}},
        {"equal times in label order", meetingWith({{"Z", 0, 3}, {"M", 0, 3}}),
         {{"M", "M", 3, 0.5}, {"Z", "Z", 3, 0.5}}},
    };
    for (const Case& c : cases) {
        const auto rows = SpeakingTimeStats::computeSpeakingTime(c.meeting, names);
        // The loop indexes expected by the number of rows, so a mismatch has to stop the test
        // here.
        ASSERT_EQ(rows.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].id, c.expected[i].id) << c.what;
            EXPECT_EQ(rows[i].displayName, c.expected[i].name) << c.what;
            EXPECT_DOUBLE_EQ(rows[i].seconds, c.expected[i].seconds) << c.what;
            EXPECT_NEAR(rows[i].share, c.expected[i].share, 1e-12) << c.what;
            EXPECT_EQ(rows[i].color, Theme::speakerColor(rows[i].id)) << "colour follows the label, not the name";
        }
    }
}

TEST(SpeakingTimeStatsTest, TotalThatIsNotANumberBecomesTheFloor)
{
    // A's NaN spoils the sum, and the divisor becomes 0.001 instead: B's one second gets a share
    // of 1000.
    const auto rows = SpeakingTimeStats::computeSpeakingTime(meetingWith({{"A", 0, NAN}, {"B", 0, 1}}), {});
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].id, "B");
    EXPECT_DOUBLE_EQ(rows[0].share, 1 / 0.001);
}

TEST(ThemeTest, SpeakerColourIndexesThePaletteBySumOfScalars)
{
    struct Case {
        const char* label;
        std::size_t index;
    };
    // The index is the sum of the code points modulo 8: "You" is 89 + 111 + 117 = 317, which
    // leaves 5. Labels are not normalised, so the two spellings of Ä differ: 196 leaves 4, 65 +
    // 776 = 841 leaves 1.
    const Case cases[] = {
        {"", 0}, {"?", 7}, {"You", 5}, {"Speaker A", 4}, {"Speaker B", 5}, {"Speaker C", 6},
        {"AB", 3}, {"BA", 3}, {"\xC3\x84", 4} /* Ä precomposed */, {"A\xCC\x88", 1} /* A + combining diaeresis */,
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Theme::speakerColorIndex(c.label), c.index) << c.label;
        EXPECT_EQ(&Theme::speakerColor(c.label), &Theme::speakerPalette[c.index]) << c.label;
    }
    EXPECT_EQ(Theme::speakerColor(""), (ThemeColor{0.06, 0.66, 0.61, 1}));
    EXPECT_EQ(Theme::accent.resolve(true), (ThemeColor{0.24, 0.85, 0.84, 1}));
    EXPECT_EQ(Theme::accent.resolve(false), (ThemeColor{0.06, 0.56, 0.59, 1}));
}
