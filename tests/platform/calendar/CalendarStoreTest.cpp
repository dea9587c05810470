/*
 * Writes small calendar texts as .ics files into a temporary folder, lets a CalendarStore read
 * them and checks which occurrences it returns for a range of time. Helpers build UTC instants,
 * wrap the lines of one event in a calendar with a Berlin time zone, and reduce events to their
 * starts. The cases cover recurrences, exceptions, time zones and instants the clock cannot hold.
 * The last test leaves the store out and gives the iCalendar parser texts whose components are
 * nested up to and past its limit.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/calendar/CalendarStore.h"
#include "platform/calendar/ICalFile.h"
#include "testing/TempDir.h"

namespace platform {
namespace {

using namespace std::chrono;

// The tests run with TZ=UTC.
CalendarStore::TimePoint at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
    // sys_days counts days in UTC without looking at a time zone, so the sum is the same instant
    // on any machine.
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
}

// Puts the lines of one event into a complete calendar. `lines` must end with a line break of its
// own, because END:VEVENT follows directly. The zone is part of the text even for events in UTC,
// so that lines with TZID=Europe/Berlin find its rules in the same file. Give a different `uid`
// where one store reads several files and the test has to tell their events apart.
std::string oneEvent(const std::string& lines, const std::string& uid = "e") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\n"
           "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
           "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
           "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
           "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
           "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:E\r\n" +
           lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Keeps the order in which the store returned the events, so comparing this list checks the order
// as well.
std::vector<CalendarStore::TimePoint> starts(const std::vector<CalendarStore::Event>& events) {
    std::vector<CalendarStore::TimePoint> list;
    for (const auto& event : events) list.push_back(event.start);
    return list;
}

// The weekly rule has no end, so the exception on the 15th is what keeps it out of that day. The
// all-day event's DTEND is exclusive: the 16th to the 17th is one day. The lines here end in a
// bare line feed, those of oneEvent() in CRLF, so both forms get parsed.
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
    // One usable folder is enough: neither the file that is no calendar nor the missing folder may
    // hide the events in work.ics or make the store unreadable.
    CalendarStore store({temp.path(), temp / "missing"});
    EXPECT_TRUE(store.isReadable());

    struct Day {
        CalendarStore::TimePoint from;
        std::vector<std::string> titles;
    };
    // Titles stand in order of start: for the 16th, the night shift began at 23:00 the day before,
    // the holiday at 00:00 and the Berlin event at 09:00 UTC. The holiday starts exactly where the
    // range of the 15th ends and is not listed there, so the end of a range is exclusive.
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
    // Without a CN the name stays empty; the address is not put in its place.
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
    // An empty list alone could also mean a free day. isReadable() is what tells a caller that
    // there was nothing to read.
    CalendarStore store({"/nonexistent/calendars"});
    EXPECT_FALSE(store.isReadable());
    EXPECT_TRUE(store.events(at(2026, 1, 1), at(2026, 1, 2)).empty());
}

// Rules that start long before the range are followed from next to the range, in their own phase,
// and every event gives a bounded number of occurrences however often it repeats. A fault here
// either freezes the refresh (every second since 2020 expanded) or moves the occurrences.
TEST(CalendarStoreTest, RecurrencesStartingLongAgoAreExpandedOnlyNearTheRange) {
    // A Wednesday, which the rule with BYDAY=MO,WE and the weekly all-day event from 3 January
    // 1990 both rely on.
    const CalendarStore::TimePoint day = at(2026, 12, 16);
    // `count` covers the whole day, `first` only its beginning. An empty `first` leaves the starts
    // unchecked.
    struct Case {
        const char* what;
        std::string lines;
        std::size_t count;
        std::vector<CalendarStore::TimePoint> first; // the first occurrences in the day
    };
    // Worked numbers: 10:07 and steps of 15 minutes give :07, :22, :37 and :52 in each hour, so 24
    // * 4 = 96 a day; the one at 23:52 the evening before lasts 3 minutes and is over by midnight.
    // 09:00 in Berlin is 08:00 UTC in December. The event from 22:00 to 03:00 counts twice, once
    // for the night that is still running and once for the next. In the last case EXDATE takes
    // away 09:00 and RDATE adds 17:00, which leaves one.
    const Case cases[] = {
        {"every second since 2020", "DTSTART:20200101T000000Z\r\nDTEND:20200101T000001Z\r\nRRULE:FREQ=SECONDLY\r\n",
         CalendarStore::maxOccurrencesPerEvent, {day, day + 1s, day + 2s}},
        {"every second with a count beyond any range", "DTSTART:20200101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\n", 0, {}},
        {"every 15 minutes keeps its phase", "DTSTART:20200131T100700Z\r\nDTEND:20200131T101000Z\r\nRRULE:FREQ=MINUTELY;INTERVAL=15\r\n",
         96, {day + 7min, day + 22min, day + 37min}},
        {"every 15 minutes in Berlin time",
         "DTSTART;TZID=Europe/Berlin:20200131T100700\r\nDTEND;TZID=Europe/Berlin:20200131T101000\r\nRRULE:FREQ=MINUTELY;INTERVAL=15\r\n",
         96, {day + 7min, day + 22min, day + 37min}},
        {"every 7 hours since 2001, across the clock changes",
         "DTSTART;TZID=Europe/Berlin:20010101T000000\r\nDTEND;TZID=Europe/Berlin:20010101T003000\r\nRRULE:FREQ=HOURLY;INTERVAL=7\r\n",
         4, {}},
        {"daily since 1900 at 09:00 in Berlin", "DTSTART;TZID=Europe/Berlin:19000102T090000\r\nDTEND;TZID=Europe/Berlin:19000102T100000\r\nRRULE:FREQ=DAILY\r\n",
         1, {day + 8h}},
        {"a weekday rule since 2000", "DTSTART:20000103T120000Z\r\nDTEND:20000103T130000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n",
         1, {day + 12h}},
        {"an occurrence running since yesterday", "DTSTART:20100101T220000Z\r\nDTEND:20100102T030000Z\r\nRRULE:FREQ=DAILY\r\n",
         2, {day - 2h, day + 22h}},
        {"the last day of every month", "DTSTART:20000131T080000Z\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1\r\n", 0, {}},
        {"a whole day every week since 1990", "DTSTART;VALUE=DATE:19900103\r\nDTEND;VALUE=DATE:19900104\r\nRRULE:FREQ=WEEKLY\r\n",
         1, {day}},
        {"an extra date and an excepted one", "DTSTART:20261201T090000Z\r\nRRULE:FREQ=DAILY\r\nEXDATE:20261216T090000Z\r\nRDATE:20261216T170000Z\r\n",
         1, {day + 17h}},
    };
    for (const Case& c : cases) {
        testsupport::TempDir temp;
        testsupport::writeFile(temp / "e.ics", oneEvent(c.lines));
        const auto events = CalendarStore({temp.path()}).events(day, day + 24h);
        EXPECT_EQ(events.size(), c.count) << c.what;
        auto found = starts(events);
        // Shortens the list to the starts the case names. The minimum keeps resize() from padding
        // a list that is too short with default time points, so a missing occurrence still shows
        // up as a different length.
        found.resize(std::min(found.size(), c.first.size()));
        EXPECT_EQ(found, c.first) << c.what;
    }
}

TEST(CalendarStoreTest, EverySevenHoursStaysOnItsBerlinWallClock) {
    // From 2001-01-01 00:00 Berlin every 7 wall-clock hours: 16 December 2026 is 9481 days on, so the
    // day's occurrences fall at 01, 08, 15 and 22 o'clock Berlin (UTC+1).
    testsupport::TempDir temp;
    testsupport::writeFile(temp / "e.ics", oneEvent("DTSTART;TZID=Europe/Berlin:20010101T000000\r\n"
                                                  "DTEND;TZID=Europe/Berlin:20010101T003000\r\nRRULE:FREQ=HOURLY;INTERVAL=7\r\n"));
    // 227520 hours lie between the two midnights, and 7 * 32503 = 227521, so the first occurrence
    // of the day is at 01:00 in Berlin, which is 00:00 UTC. Both dates are in winter time, so the
    // clock changes in between cancel out.
    const CalendarStore::TimePoint day = at(2026, 12, 16);
    EXPECT_EQ(starts(CalendarStore({temp.path()}).events(day, day + 24h)),
              (std::vector<CalendarStore::TimePoint>{day, day + 7h, day + 14h, day + 21h}));
}

TEST(CalendarStoreTest, InstantsBeyondTheClockAreRefusedWithoutOverflow) {
    testsupport::TempDir temp;
    testsupport::writeFile(temp / "until9999.ics", oneEvent("DTSTART:20261216T090000Z\r\nDTEND:99991231T000000Z\r\n"));
    // This event would still be running on the day asked for, as it ends in 2027. That it is
    // missing from the result therefore comes from its start alone. An end out of range is treated
    // differently: it is moved to the last instant the clock has.
    testsupport::writeFile(temp / "from1500.ics",
                           oneEvent("DTSTART:15000101T090000Z\r\nDTEND:20270101T000000Z\r\n", "f"));
    const auto events = CalendarStore({temp.path()}).events(at(2026, 12, 16), at(2026, 12, 17));
    ASSERT_EQ(events.size(), 1u) << "a start before the clock's range is refused";
    EXPECT_EQ(events[0].uid, "e");
    EXPECT_EQ(events[0].start, at(2026, 12, 16, 9));
    EXPECT_EQ(events[0].end, CalendarStore::TimePoint::max()) << "the running event ends at the clock's last instant";

    // A signed 64-bit count of nanoseconds ends at about 9223372036.85 seconds. The limit is one
    // whole second lower, and the same distance applies before 1970.
    constexpr std::int64_t lastSecond = 9223372035; // 2262-04-11T23:47:15Z
    struct Case {
        std::int64_t seconds;
        bool held;
    };
    // The extreme values would overflow when multiplied up to nanoseconds, so the range has to be
    // checked in seconds first.
    const Case cases[] = {{0, true},           {lastSecond, true}, {-lastSecond, true},     {lastSecond + 1, false},
                          {-lastSecond - 1, false}, {253402214400, false}, // 9999-12-31
                          {std::numeric_limits<std::int64_t>::max(), false}, {std::numeric_limits<std::int64_t>::min(), false}};
    for (const Case& c : cases) {
        const auto point = CalendarStore::timePoint(c.seconds);
        EXPECT_EQ(point.has_value(), c.held) << c.seconds;
        if (point) {
            EXPECT_EQ(duration_cast<seconds>(point->time_since_epoch()).count(), c.seconds);
        }
    }
}

// Components nested up to the limit are read and written; one level more, or 200,000 (which libical
// frees and writes out by a recursion per level), is refused. Lines split as libical splits them count
// too: in a text with carriage returns alone it takes a line that fills its 80-byte read for two lines,
// so "X-A:aaa…BEGIN:VTODO" may open a component that no BEGIN line stands for.
TEST(ICalFileTest, ComponentsNestedPastTheLimitAreRefusedHoweverTheLinesRead) {
    const auto nestedTodos = [](std::size_t todos, const std::string& begin, const char* lineEnd) {
        std::string text = std::string("BEGIN:VCALENDAR") + lineEnd + "VERSION:2.0" + lineEnd;
        for (std::size_t i = 0; i < todos; ++i) text += begin + lineEnd;
        for (std::size_t i = 0; i < todos; ++i) text += std::string("END:VTODO") + lineEnd;
        return text + "END:VCALENDAR" + lineEnd;
    };
    const ICalComponent atTheLimit = parseICalendar(nestedTodos(maximumComponentNesting - 1, "BEGIN:VTODO", "\r\n"));
    ASSERT_TRUE(atTheLimit);
    // What was accepted must also come through being written out and parsed again.
    EXPECT_TRUE(parseICalendar(icalendarText(atTheLimit.get())));
    EXPECT_FALSE(parseICalendar(nestedTodos(maximumComponentNesting, "BEGIN:VTODO", "\r\n")));
    EXPECT_FALSE(parseICalendar(nestedTodos(200000, "BEGIN:VTODO", "\r\n")));
    // Component names are case-insensitive in iCalendar, so a count that looks for upper-case
    // BEGIN alone would miss these.
    EXPECT_FALSE(parseICalendar(nestedTodos(200000, "begin:vtodo", "\n")));
    // libical looks for a line feed through the rest of the text at each line: fewer levels here.
    EXPECT_FALSE(parseICalendar(nestedTodos(2000, "BEGIN:VTODO", "\r")));
    // "X-A:" and 75 letters make 79 characters, which fill the 80-byte read together with a
    // terminator, so the next read starts at BEGIN.
    EXPECT_FALSE(parseICalendar(nestedTodos(2000, "X-A:" + std::string(75, 'a') + "BEGIN:VTODO", "\r")));
    // Left open to the end, as a cut-off file leaves them.
    std::string open = "BEGIN:VCALENDAR\r\n";
    // With no END line at all, a check made only when a component closes would not notice the
    // depth.
    for (int i = 0; i < 200000; ++i) open += "BEGIN:VTODO\r\n";
    EXPECT_FALSE(parseICalendar(open));
}

} // namespace
} // namespace platform
