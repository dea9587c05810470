#include <gtest/gtest.h>

#include "app/ui/kit/Format.h"
#include "app/ui/main/MeetingGroups.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::UiFixtures;
using namespace std::chrono_literals;

Meeting meeting(const std::string& title, Date date, std::vector<std::string> texts = {})
{
    Meeting m = Meeting::startingNow(title, date);
    if (!texts.empty()) {
        Transcript t;
        for (auto& text : texts) {
            TranscriptSegment s;
            s.text = text;
            t.segments.push_back(s);
        }
        m.transcript = t;
    }
    return m;
}

TEST(MeetingGroupsTest, DateGroupsAtTheirBoundaries)
{
    const Date now = UiFixtures::now(); // Friday 10:30
    struct Case {
        const char* what;
        Date date;
        const char* group;
    };
    const Case cases[] = {
        {"this morning", UiFixtures::at(0, 0, 1), "Heute"},
        {"yesterday evening, under 24 hours", UiFixtures::at(-1, 22, 0), "Gestern"},
        {"yesterday just after midnight", UiFixtures::at(-1, 0, 0), "Gestern"},
        {"6 days 23 hours", now - (6 * 24h + 23h), "Diese Woche"},
        {"7 whole days", now - 7 * 24h, "Älter"},
        {"same weekday last week, later in the day", UiFixtures::at(-7, 11, 0), "Diese Woche"},
        {"same weekday last week, earlier in the day", UiFixtures::at(-7, 10, 0), "Älter"},
        {"two days ahead", now + 48h, "Diese Woche"},
        {"tomorrow", UiFixtures::at(1, 9, 0), "Diese Woche"},
        {"a year ago", now - 365 * 24h, "Älter"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeetingGroups::groupTitle(c.date, now), QString::fromUtf8(c.group)) << c.what;
    EXPECT_EQ(MeetingGroups::wholeDays(now - (6 * 24h + 23h), now), 6);
    EXPECT_EQ(MeetingGroups::wholeDays(now + 48h, now), -2);
}

TEST(MeetingGroupsTest, GroupsKeepTableOrderAndListOrderAndDropEmptyOnes)
{
    const Date now = UiFixtures::now();
    const std::vector<Meeting> list{meeting("a", UiFixtures::at(0, 9, 0)), meeting("b", UiFixtures::at(-30, 9, 0)),
                                    meeting("c", UiFixtures::at(0, 8, 0)), meeting("d", UiFixtures::at(-30, 8, 0))};
    const auto groups = MeetingGroups::group(list, QString(), now);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].title, "Heute");
    EXPECT_EQ(groups[1].title, "Älter");
    EXPECT_EQ(groups[0].meetings[0]->title, "a");
    EXPECT_EQ(groups[0].meetings[1]->title, "c");
    EXPECT_EQ(groups[1].meetings[0]->title, "b");
    EXPECT_TRUE(MeetingGroups::group(list, QStringLiteral("zzz"), now).empty());
}

TEST(MeetingGroupsTest, SearchMatchesTitleOrJoinedTranscript)
{
    const Meeting m = meeting("Produkt-Sync", UiFixtures::now(), {"Wir sprechen über", "den Plan"});
    struct Case {
        const char* query;
        bool matches;
    };
    const Case cases[] = {
        {"produkt", true},      // case is ignored
        {"PRODUKT-SYNC", true},
        {"uber", false},        // diacritics count
        {"über", true},         // found in the transcript
        {"über den", true},     // spans two segments with one space
        {"überden", false},
        {" ", true},            // not trimmed: the title has none, the joined transcript has
        {"Plan ", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeetingGroups::matches(m, QString::fromUtf8(c.query)), c.matches) << c.query;
    EXPECT_FALSE(MeetingGroups::matches(meeting("Ohne", UiFixtures::now()), QStringLiteral(" ")));
}

TEST(MeetingGroupsTest, ExpansionIsStoredSortedByCodePoint)
{
    const QString defaults = MeetingGroups::defaultExpanded();
    EXPECT_EQ(defaults, "Heute,Gestern,Diese Woche,Älter");
    EXPECT_EQ(MeetingGroups::toggled(defaults, "Heute", false), "Diese Woche,Gestern,Älter");
    EXPECT_EQ(MeetingGroups::toggled("Diese Woche,Gestern,Älter", "Heute", true), "Diese Woche,Gestern,Heute,Älter");
    // An empty text leaves every group collapsed; a title that is no group stays through toggles.
    EXPECT_FALSE(MeetingGroups::isExpanded(QString(), "Heute"));
    EXPECT_EQ(MeetingGroups::toggled("Diesen Monat", "Gestern", true), "Diesen Monat,Gestern");
    EXPECT_TRUE(MeetingGroups::isExpanded(",,Heute,", "Heute"));
    EXPECT_FALSE(MeetingGroups::isExpanded("Heute ", "Heute"));
}

TEST(FormatTest, DurationsAndPercentages)
{
    EXPECT_EQ(Format::minutesSeconds(3725), "62:05");
    EXPECT_EQ(Format::minutesSeconds(59.9), "0:59");
    EXPECT_EQ(Format::minutesSeconds(0), "0:00");
    EXPECT_EQ(Format::minutesSeconds(-4), "0:00");
    EXPECT_EQ(Format::minutesSeconds(std::nan("")), "0:00");
    EXPECT_EQ(Format::clockTime(3725), "62:05");
    EXPECT_EQ(Format::clockTime(59.9), "00:59");
    EXPECT_EQ(Format::elapsed(3605), "1:00:05");
    EXPECT_EQ(Format::elapsed(3599), "59:59");
    EXPECT_EQ(Format::percent(0.425), "42 %");
    EXPECT_EQ(Format::percent(0.999), "99 %");
    EXPECT_EQ(Format::percent(1), "100 %");
    EXPECT_EQ(Format::percent(0), "0 %");
    EXPECT_EQ(Format::hours(5400), "1.5");
    EXPECT_EQ(Format::hours(0), "0.0");
    EXPECT_DOUBLE_EQ(Format::levelFraction(0), 0);
    EXPECT_NEAR(Format::levelFraction(0.5f), 0.7, 1e-6);
    EXPECT_DOUBLE_EQ(Format::levelFraction(0.8f), 1);
    EXPECT_DOUBLE_EQ(Format::levelFraction(2.0f), 1);
}

} // namespace
} // namespace parlora::ui
