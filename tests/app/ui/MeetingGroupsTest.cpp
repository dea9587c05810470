#include <cmath>

#include <gtest/gtest.h>

#include "app/ui/kit/Format.h"
#include "app/ui/main/MeetingGroups.h"

namespace parlora::ui {
namespace {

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
