#include <chrono>

#include <gtest/gtest.h>

#include "platform/calendar/CalendarStore.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

using namespace std::chrono;

// The tests run with TZ=UTC.
CalendarStore::TimePoint at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0) {
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute};
}

const char* fixture = R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Test//DE
X-WR-CALNAME:Arbeit
BEGIN:VTIMEZONE
TZID:Europe/Berlin
BEGIN:STANDARD
DTSTART:19701025T030000
RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
END:STANDARD
BEGIN:DAYLIGHT
DTSTART:19700329T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
END:DAYLIGHT
END:VTIMEZONE
BEGIN:VEVENT
UID:weekly
SUMMARY:Jour fixe
DTSTART:20261201T090000Z
DTEND:20261201T093000Z
RRULE:FREQ=WEEKLY
EXDATE:20261215T090000Z
END:VEVENT
BEGIN:VEVENT
UID:allday
SUMMARY:Feiertag
DTSTART;VALUE=DATE:20261216
DTEND;VALUE=DATE:20261217
END:VEVENT
BEGIN:VEVENT
UID:night
SUMMARY:Nachtschicht
DTSTART:20261215T230000Z
DTEND:20261216T010000Z
END:VEVENT
BEGIN:VEVENT
UID:berlin
SUMMARY:Berlin
LOCATION:Raum 1
URL:https://meet.google.com/abc-defg-hij
ATTENDEE;CN=Anna Berg:mailto:anna@example.org
ATTENDEE:mailto:ben@example.org
DTSTART;TZID=Europe/Berlin:20261216T100000
DTEND;TZID=Europe/Berlin:20261216T110000
END:VEVENT
END:VCALENDAR
)";

TEST(CalendarStoreTest, ExpandsRecurrencesWithExceptionsAllDayMidnightAndZones) {
    testsupport::TempDir temp;
    testsupport::writeFile(temp / "work.ics", fixture);
    testsupport::writeFile(temp / "broken.ics", "not a calendar");
    CalendarStore store({temp.path(), temp / "missing"});
    EXPECT_TRUE(store.isReadable());

    struct Day {
        CalendarStore::TimePoint from;
        std::vector<std::string> titles;
    };
    const Day days[] = {
        {at(2026, 12, 15), {"Nachtschicht"}},                              // the weekly one is excepted
        {at(2026, 12, 16), {"Nachtschicht", "Feiertag", "Berlin"}},       // crossing midnight counts on both days
        {at(2026, 12, 22), {"Jour fixe"}},
    };
    for (const Day& day : days) {
        std::vector<std::string> titles;
        for (const auto& event : store.events(day.from, day.from + hours(24))) titles.push_back(event.title);
        EXPECT_EQ(titles, day.titles);
    }

    const auto events = store.events(at(2026, 12, 16), at(2026, 12, 17));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].start, at(2026, 12, 16, 9)); // 10:00 in Berlin is 09:00 UTC in winter
    EXPECT_EQ(events[2].location, "Raum 1");
    EXPECT_EQ(events[2].url, "https://meet.google.com/abc-defg-hij");
    EXPECT_EQ(events[2].calendar, "Arbeit");
    ASSERT_EQ(events[2].attendees.size(), 2u);
    EXPECT_EQ(events[2].attendees[0].name, "Anna Berg");
    EXPECT_EQ(events[2].attendees[0].address, "mailto:anna@example.org");
    EXPECT_EQ(events[2].attendees[1].name, "");
    EXPECT_EQ(events[2].attendees[1].address, "mailto:ben@example.org");
    EXPECT_TRUE(events[1].isAllDay);
    EXPECT_EQ(events[1].start, at(2026, 12, 16));
    EXPECT_EQ(events[1].end, at(2026, 12, 17));

    // Occurrences share their UID; their ids differ.
    const auto weeks = store.events(at(2026, 12, 1), at(2026, 12, 30));
    std::vector<std::string> ids;
    for (const auto& event : weeks)
        if (event.uid == "weekly") ids.push_back(event.id);
    ASSERT_EQ(ids.size(), 4u); // 1, 8, 22, 29; the 15th excepted
    EXPECT_NE(ids[0], ids[1]);
}

TEST(CalendarStoreTest, NoReadableSourceIsNoAccess) {
    CalendarStore store({"/nonexistent/calendars"});
    EXPECT_FALSE(store.isReadable());
    EXPECT_TRUE(store.events(at(2026, 1, 1), at(2026, 1, 2)).empty());
}

} // namespace
} // namespace platform
