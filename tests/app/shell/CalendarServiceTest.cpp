// The tests run with TZ=UTC: local days are UTC days.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/shell/CalendarService.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/QtPolling.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SkipUnlessCI.h"

namespace parlora {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Adds the clock parts to a UTC day, so a process time zone set by LocalZone does not shift the
// result. The parts are plain sums: an hour of 24 would simply give midnight of the next day.
Date at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
}

// iCalendar's UTC form in whole seconds; anything below a second is cut off. The quotes in the
// format keep T and Z as literal text instead of letting Qt read them as format letters. at(2026,
// 12, 16, 10) becomes 20261216T100000Z.
std::string stamp(Date date) {
    return QDateTime::fromSecsSinceEpoch(duration_cast<seconds>(date.time_since_epoch()).count(), Qt::UTC)
        .toString("yyyyMMdd'T'HHmmss'Z'")
        .toStdString();
}

// The body must be whole components ending in CRLF, because END:VCALENDAR is put straight after
// it. The name comes back from the service as an event's calendarTitle, which the tests compare.
std::string calendar(const std::string& body, const std::string& name = "Arbeit") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nX-WR-CALNAME:" + name + "\r\n" + body +
           "END:VCALENDAR\r\n";
}

// An empty uid or title leaves its whole line out, which differs from a property with an empty
// value. The extra text goes in before END:VEVENT and must consist of complete lines with their
// CRLF, or it would run into that line.
std::string event(const std::string& uid, const std::string& title, Date start, Date end, const std::string& extra = "") {
    std::string text = "BEGIN:VEVENT\r\n";
    if (!uid.empty()) text += "UID:" + uid + "\r\n";
    if (!title.empty()) text += "SUMMARY:" + title + "\r\n";
    return text + "DTSTART:" + stamp(start) + "\r\nDTEND:" + stamp(end) + "\r\n" + extra + "END:VEVENT\r\n";
}

// A day of a week with a recurring meeting, whole days, meetings across midnight, one in another
// time zone, one without identifier and one without title; "now" is Wednesday 16 December 2026, 10:00.
const Date wednesday = at(2026, 12, 16, 10);

// The events stand in no order of time, so a sorted list has to come from the code under test.
// "Ohne Kennung" overlaps today but is expected in neither list, as it has no UID. "Messe" and
// "Spätschicht" run on into the 17th and are still expected under today alone.
const std::string weekFixture = calendar(
    "BEGIN:VTIMEZONE\r\nTZID:Asia/Tokyo\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0900\r\n"
    "TZOFFSETTO:+0900\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    // Weekly on Wednesdays at 15:00, one week left out: today's is there.
    + event("weekly-wed", "Jour fixe", at(2026, 12, 2, 15), at(2026, 12, 2, 16), "RRULE:FREQ=WEEKLY\r\nEXDATE:20261209T150000Z\r\n")
    // Weekly on Thursdays at 09:00, tomorrow's left out.
    + event("weekly-thu", "Team", at(2026, 12, 3, 9), at(2026, 12, 3, 10), "RRULE:FREQ=WEEKLY\r\nEXDATE:20261217T090000Z\r\n")
    + "BEGIN:VEVENT\r\nUID:holiday\r\nSUMMARY:Betriebsausflug\r\nDTSTART;VALUE=DATE:20261216\r\nDTEND;VALUE=DATE:20261217\r\nEND:VEVENT\r\n"
    + "BEGIN:VEVENT\r\nUID:tomorrow-all-day\r\nSUMMARY:Urlaub\r\nDTSTART;VALUE=DATE:20261217\r\nDTEND;VALUE=DATE:20261218\r\nEND:VEVENT\r\n"
    + event("late", "Spätschicht", at(2026, 12, 16, 23), at(2026, 12, 17, 1))
    + event("long", "Messe", at(2026, 12, 15, 22), at(2026, 12, 17, 2))
    + event("midnight", "Frühstart", at(2026, 12, 17), at(2026, 12, 17, 1))
    + event("day-after", "Übermorgen", at(2026, 12, 18, 9), at(2026, 12, 18, 10))
    // 08:30 in Tokyo on the 17th is 23:30 on the 16th here.
    + "BEGIN:VEVENT\r\nUID:tokyo\r\nSUMMARY:Tokio\r\nDTSTART;TZID=Asia/Tokyo:20261217T083000\r\nDTEND;TZID=Asia/Tokyo:20261217T090000\r\nEND:VEVENT\r\n"
    + event("", "Ohne Kennung", at(2026, 12, 16, 11), at(2026, 12, 16, 12))
    + event("untitled", "", at(2026, 12, 16, 12), at(2026, 12, 16, 13),
            "ATTENDEE;CN=Anna Berg:mailto:anna@example.org\r\nATTENDEE:mailto:ben@example.org\r\n"
            "URL:https://example.org/agenda\r\nDESCRIPTION:Einwahl: https://meet.google.com/abc-defg-hij\r\n"));

// GoogleTest builds a new fixture object for each test, so folder, settings and clock start afresh
// and nothing carries over from one test to the next.
class CalendarServiceTest : public ::testing::Test {
protected:
    // A second call replaces service_ and leaves the reference from the first one dangling. The
    // clock reads now_ at the time it is called, so a test can move time forward for a service
    // that already exists.
    CalendarService& make() {
        CalendarService::Options options;
        options.dataHome = temp_.path();
        options.defaults = &defaults_;
        options.clock = [this] { return now_; };
        service_ = std::make_unique<CalendarService>(options);
        return *service_;
    }
    // A service of its own that refreshes every 20 ms once its timer runs.
    std::unique_ptr<CalendarService> makeFast() {
        CalendarService::Options options;
        options.dataHome = temp_.path();
        options.defaults = &defaults_;
        options.clock = [this] { return now_; };
        // Short enough that a test can wait for several real timer ticks. The caller owns the
        // service and has to drop it before the fixture goes, since it points at defaults_ and
        // reads now_.
        options.refreshInterval = 20ms;
        return std::make_unique<CalendarService>(options);
    }
    // The folder is created here and not in the fixture, so a test that never calls this starts
    // without any calendar folder. Writing the same name again replaces that calendar's content.
    void writeCalendar(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(temp_ / "Parlora" / "calendars");
        testsupport::writeFile(temp_ / "Parlora" / "calendars" / name, text);
    }
    // Access asked for, and its answer waited for: the calendars are looked at off the UI thread.
    static void requestAccessAndWait(CalendarService& service) {
        // The spy is connected before the request, so the signal cannot slip through between the
        // two. The signal is expected even when no calendar is found, which is why this also works
        // for a service that stays unauthorized.
        QSignalSpy refreshed(&service, &CalendarService::eventsRefreshed);
        service.requestAccess();
        // A failed ASSERT leaves this helper but not the calling test, which then carries on with
        // whatever state the service has.
        ASSERT_TRUE(testsupport::waitForEvents([&] { return refreshed.count() > 0; }));
    }
    // Same order as above: spy first, then the call. Without access the refresh still has to end
    // with the signal, or the wait here would fail.
    static void refreshAndWait(CalendarService& service) {
        QSignalSpy refreshed(&service, &CalendarService::eventsRefreshed);
        service.refreshEvents();
        ASSERT_TRUE(testsupport::waitForEvents([&] { return refreshed.count() > 0; }));
    }
    // Keeps the order of the events, so comparing the result checks the sorting as well as the
    // selection.
    static std::vector<std::string> titles(const std::vector<CalendarEvent>& events) {
        std::vector<std::string> list;
        for (const auto& e : events) list.push_back(e.title);
        return list;
    }

    // The order of the members matters: defaults_ takes its path from temp_, and service_ comes
    // last so that it is destroyed first, while the settings and the clock value it refers to
    // still exist.
    testsupport::TempDir temp_;
    platform::UserDefaults defaults_{temp_ / "defaults.json"};
    Date now_ = wednesday;
    std::unique_ptr<CalendarService> service_;
};

// Expected starts for today, in order: 15 December 22:00, then on the 16th 00:00, 12:00, 15:00,
// 23:00 and 23:30. The tests below use positions in this list, so a new event in the fixture
// shifts their indexes.
TEST_F(CalendarServiceTest, TodayAndTomorrowFromRecurringWholeDayMidnightAndZonedEvents) {
    writeCalendar("work.ics", weekFixture);
    CalendarService& service = make();
    requestAccessAndWait(service);
    ASSERT_TRUE(service.authorized());

    // The store's order (by start), not sorted again.
    EXPECT_EQ(titles(service.todayEvents()),
              (std::vector<std::string>{"Messe", "Betriebsausflug", "Termin", "Jour fixe", "Spätschicht", "Tokio"}));
    // Both begin at the start of tomorrow.
    auto tomorrow = titles(service.tomorrowEvents());
    // The two events start at the same instant, so their order among themselves is left open and
    // the test sorts before comparing.
    std::sort(tomorrow.begin(), tomorrow.end());
    EXPECT_EQ(tomorrow, (std::vector<std::string>{"Frühstart", "Urlaub"}));

    const CalendarEvent& untitled = service.todayEvents()[2];
    // The first attendee has a CN and is shown by that name; the second has none, so the address
    // without its mailto: prefix takes its place.
    EXPECT_EQ(untitled.attendees, (std::vector<std::string>{"Anna Berg", "ben@example.org"}));
    // The event's URL property is an ordinary web page and matches no conference pattern, so the
    // link is taken from the description.
    EXPECT_EQ(untitled.conferenceURL, "https://meet.google.com/abc-defg-hij");
    EXPECT_EQ(untitled.calendarTitle, "Arbeit");
    // 08:30 at +09:00 on the 17th is 23:30 UTC on the 16th, which moves the event from tomorrow's
    // list into today's.
    EXPECT_EQ(service.todayEvents()[5].startDate, at(2026, 12, 16, 23, 30));
    // Whole-day dates become midnights, and DTEND is exclusive: a day given as 16 to 17 December
    // ends exactly when the 17th begins and does not show up in tomorrow's list.
    EXPECT_EQ(service.todayEvents()[1].startDate, at(2026, 12, 16));
    EXPECT_EQ(service.todayEvents()[1].endDate, at(2026, 12, 17));
    // Occurrences of one event are told apart by their start.
    EXPECT_EQ(service.todayEvents()[3].id, "weekly-wed@" + std::to_string(system_clock::to_time_t(at(2026, 12, 16, 15))));

    // What the home screen reads.
    const QVariantMap first = service.todayEventsList()[2].toMap();
    EXPECT_EQ(first["title"].toString(), "Termin");
    EXPECT_EQ(first["conferenceURL"].toString(), "https://meet.google.com/abc-defg-hij");
    EXPECT_EQ(first["attendees"].toStringList(), (QStringList{"Anna Berg", "ben@example.org"}));
    EXPECT_EQ(first["startDate"].toDateTime().toSecsSinceEpoch(), system_clock::to_time_t(at(2026, 12, 16, 12)));
    // Neither of tomorrow's events has a link, so position 0 serves whichever of the two comes
    // first. A missing link reads as an empty string.
    EXPECT_EQ(service.tomorrowEventsList()[0].toMap()["conferenceURL"].toString(), "");
}

TEST_F(CalendarServiceTest, ShortlyAfterMidnightTheWindowReachesIntoYesterdayButListsOnlyToday) {
    const Date tenPastMidnight = at(2026, 12, 16, 0, 10);
    // The window opens 30 minutes before now or at the start of today, whichever is earlier. At
    // 00:10 that gives 23:40 of the day before; at 10:00, 09:30 is later than midnight, so
    // midnight stands.
    const auto d = CalendarService::days(tenPastMidnight);
    EXPECT_EQ(d.fetchFrom, at(2026, 12, 15, 23, 40));
    EXPECT_EQ(d.startOfToday, at(2026, 12, 16));
    EXPECT_EQ(d.startOfTomorrow, at(2026, 12, 17));
    EXPECT_EQ(d.endOfWindow, at(2026, 12, 18));
    EXPECT_EQ(CalendarService::days(wednesday).fetchFrom, at(2026, 12, 16));

    // Both events overlap the window that opens at 23:40. The first ended at 23:50, before today
    // began, and must be dropped again; the second runs until 00:20 and so belongs to today.
    writeCalendar("late.ics", calendar(event("ended", "Gestern spät", at(2026, 12, 15, 23), at(2026, 12, 15, 23, 50)) +
                                       event("into", "Über Mitternacht", at(2026, 12, 15, 23), at(2026, 12, 16, 0, 20))));
    now_ = tenPastMidnight;
    CalendarService& service = make();
    requestAccessAndWait(service);
    EXPECT_EQ(titles(service.todayEvents()), (std::vector<std::string>{"Über Mitternacht"}));
    EXPECT_TRUE(service.tomorrowEvents().empty());
}

// Sets the process's time zone for one test and puts it back.
class LocalZone {
public:
    // The old value is copied into a string before setenv, because the pointer from getenv may not
    // survive the change. tzset makes the C library take up the new zone.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was not set before is removed again instead of being set to an empty value,
    // as the two are different states. tzset must follow in both cases, or later tests would still
    // compute in the old zone.
    ~LocalZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty means TZ was not set at all when the object was built.
    std::optional<std::string> previous_;
};

TEST_F(CalendarServiceTest, DaysAreCalendarDaysAcrossTheClockChange) {
    // days() is static and needs no service, so the zone change concerns just the computation
    // checked here.
    LocalZone berlin("Europe/Berlin");
    // 29 March 2026 has 23 hours in Berlin, 25 October 2026 has 25.
    const auto spring = CalendarService::days(at(2026, 3, 29, 10)); // 12:00 local
    // Berlin is at UTC+1 when 29 March begins, so its midnight is 23:00 UTC on the 28th. The next
    // midnight is already at UTC+2, 22:00 UTC on the 29th, hence 23 hours. Adding a fixed 24 hours
    // would land at 01:00 on the 30th.
    EXPECT_EQ(spring.startOfToday, at(2026, 3, 28, 23));
    EXPECT_EQ(spring.startOfTomorrow - spring.startOfToday, hours(23));
    EXPECT_EQ(spring.endOfWindow - spring.startOfTomorrow, hours(24));
    const auto autumn = CalendarService::days(at(2026, 10, 25, 10));
    // The reverse case: midnight at UTC+2 is 22:00 UTC on the 24th, and the following one at UTC+1
    // is 23:00 UTC on the 25th, which makes 25 hours.
    EXPECT_EQ(autumn.startOfToday, at(2026, 10, 24, 22));
    EXPECT_EQ(autumn.startOfTomorrow - autumn.startOfToday, hours(25));
}

// The order of the patterns decides, not the order of the fields: a Zoom link in the notes wins
// over a Teams link in the URL field. A change to that order changes which meeting is opened when
// an event carries several links.
TEST_F(CalendarServiceTest, ConferenceLinksByPatternOrder) {
    struct Case {
        const char* what;
        std::string url, location, notes;
        std::optional<std::string> link;
    };
    // A match runs up to the next white space, which is why a closing parenthesis stays in the
    // link. In the case with %zz the Zoom match is not a valid percent escape, so it is discarded
    // and the search goes on with the later patterns instead of giving up.
    const Case cases[] = {
        {"zoom with subdomain", "", "", "Link: https://us02web.zoom.us/j/123?pwd=x", "https://us02web.zoom.us/j/123?pwd=x"},
        {"teams work", "https://teams.microsoft.com/l/meetup-join/abc", "", "", "https://teams.microsoft.com/l/meetup-join/abc"},
        {"teams personal", "", "https://teams.live.com/meet/9", "", "https://teams.live.com/meet/9"},
        {"google meet", "", "", "https://meet.google.com/abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
        {"webex", "", "", "https://acme.webex.com/meet/anna", "https://acme.webex.com/meet/anna"},
        {"zoom in the notes beats teams in the url", "https://teams.microsoft.com/l/1", "", "https://zoom.us/j/5",
         "https://zoom.us/j/5"},
        {"meet beats webex", "", "https://acme.webex.com/x", "https://meet.google.com/q", "https://meet.google.com/q"},
        {"closing parenthesis belongs to the link", "", "", "(https://zoom.us/j/7)", "https://zoom.us/j/7)"},
        {"a line break ends the link", "", "", "https://zoom.us/j/8\nPasswort 1", "https://zoom.us/j/8"},
        {"plain web page then meet", "https://example.org/page", "", "https://meet.google.com/x", "https://meet.google.com/x"},
        {"unencrypted scheme", "", "", "http://zoom.us/j/1", std::nullopt},
        {"nothing after the host", "", "", "https://zoom.us/", std::nullopt},
        {"case matters", "", "", "https://Zoom.us/j/1", std::nullopt},
        {"teams needs its own host", "", "", "https://x.teams.microsoft.com/l/1", std::nullopt},
        {"invalid match passes to the next pattern", "", "", "https://zoom.us/j/1%zz https://acme.webex.com/m",
         "https://acme.webex.com/m"},
        {"no link", "", "Raum 4", "Agenda folgt", std::nullopt},
    };
    // EXPECT lets the loop run through after a mismatch, and the case's description in the message
    // tells which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(CalendarService::extractConferenceURL(c.url, c.location, c.notes), c.link) << c.what;
}

// An event is due if it has a link, has not ended and starts in less than 300 seconds; 299 is in,
// 300 is out. An event already running counts too. "Vorbei" ended one second ago and "Ohne Link"
// has nothing to open, so neither fires at first.
TEST_F(CalendarServiceTest, AutoStartBoundariesFireOncePerEventWithALink) {
    const std::string zoom = "LOCATION:https://zoom.us/j/1\r\n";
    const Date n = wednesday;
    writeCalendar("today.ics",
                  calendar(event("now", "Beginnt jetzt", n, n + 1h, zoom) +
                           event("soon", "In 299 s", n + 299s, n + 1h, zoom) +
                           event("later", "In 300 s", n + 300s, n + 1h, zoom) +
                           event("over", "Vorbei", n - 1h, n - 1s, zoom) +
                           event("nolink", "Ohne Link", n - 10min, n + 10min)));
    CalendarService& service = make();
    requestAccessAndWait(service);
    std::vector<std::string> fired;
    const CalendarService::AutoStart record = [&](const CalendarEvent& e) { fired.push_back(e.title); };

    // Off by default: a missing setting starts nothing.
    service.checkAutoStart(record);
    EXPECT_TRUE(fired.empty());
    // A value of the wrong type has to count as off; it must not be read as true because it is not
    // empty.
    defaults_.set("autoStartFromCalendar", std::string("yes")); // not a Boolean: off
    service.checkAutoStart(record);
    EXPECT_TRUE(fired.empty());

    defaults_.set("autoStartFromCalendar", true);
    service.checkAutoStart(record);
    EXPECT_EQ(fired, (std::vector<std::string>{"Beginnt jetzt", "In 299 s"}));
    service.checkAutoStart(record);
    EXPECT_EQ(fired.size(), 2u) << "an event fires once";

    // One second on, the 300-second event is due; the link added to the running one counts at the next tick.
    now_ = n + 1s;
    writeCalendar("today.ics",
                  calendar(event("now", "Beginnt jetzt", n, n + 1h, zoom) +
                           event("soon", "In 299 s", n + 299s, n + 1h, zoom) +
                           event("later", "In 300 s", n + 300s, n + 1h, zoom) +
                           event("over", "Vorbei", n - 1h, n - 1s, zoom) +
                           event("nolink", "Ohne Link", n - 10min, n + 10min, "DESCRIPTION:https://meet.google.com/a\r\n")));
    fired.clear();
    service.startAutoRefresh(record);
    // Takes no callback of its own and uses the one given to startAutoRefresh, so that call has to
    // come first. Calling it directly avoids waiting for the timer's normal interval.
    service.refreshAndCheckAutoStart();
    // The calendars are read off this thread and the result arrives through the event loop, which
    // has not run since the call. Judging at once would use the old lists, in which "Ohne Link"
    // has no link.
    EXPECT_TRUE(fired.empty()) << "the rule waits for the new lists";
    ASSERT_TRUE(testsupport::waitForEvents([&] { return !fired.empty(); }));
    // Fired in the order of the list, by start: one began ten minutes before n, the other begins
    // 300 seconds after it.
    EXPECT_EQ(fired, (std::vector<std::string>{"Ohne Link", "In 300 s"}));
    // The callback writes to the local list fired, while service_ lives on until the fixture is
    // destroyed, so the timer is stopped before the list goes away.
    service.stopAutoRefresh();
}

// Starts with no calendar folder at all: both the request for access and a plain refresh must
// finish and leave the service without access and without events.
TEST_F(CalendarServiceTest, AccessFollowsReadableFoldersAndTheTimerRefreshes) {
    CalendarService& service = make();
    requestAccessAndWait(service);
    EXPECT_FALSE(service.authorized());
    refreshAndWait(service);
    EXPECT_FALSE(service.authorized());
    EXPECT_TRUE(service.todayEvents().empty());

    // The desktop's calendar store: one file per calendar folder.
    std::filesystem::create_directories(temp_ / "evolution" / "calendar" / "system");
    testsupport::writeFile(temp_ / "evolution" / "calendar" / "system" / "calendar.ics",
                           calendar(event("e", "Aus Evolution", wednesday, wednesday + 1h), "Persönlich"));
    const auto sources = CalendarService::calendarSources(temp_.path());
    // Two sources are named although nothing has been written under Parlora/calendars, so the
    // number of sources says nothing about whether there is access.
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[1], temp_ / "evolution" / "calendar" / "system" / "calendar.ics");

    // Connected after the unauthorized phase, so the counts below cover just the change to access
    // and the first filled list.
    QSignalSpy authorized(&service, &CalendarService::authorizedChanged);
    QSignalSpy today(&service, &CalendarService::todayEventsChanged);
    requestAccessAndWait(service);
    EXPECT_TRUE(service.authorized());
    EXPECT_EQ(authorized.count(), 1);
    ASSERT_EQ(service.todayEvents().size(), 1u);
    EXPECT_EQ(service.todayEvents()[0].calendarTitle, "Persönlich");
    refreshAndWait(service);
    EXPECT_EQ(today.count(), 1) << "an unchanged list is not signalled again";

    // The repeating timer picks up a calendar that appears later.
    const std::unique_ptr<CalendarService> made = makeFast();
    // This service shares the data folder with the first one and already lists the Evolution
    // event, so the new file brings it to two.
    CalendarService& fast = *made;
    requestAccessAndWait(fast);
    // An empty callback: the timer refreshes the lists and has nothing to start.
    fast.startAutoRefresh({});
    EXPECT_TRUE(fast.isAutoRefreshing());
    writeCalendar("new.ics", calendar(event("n", "Neu", wednesday + 2h, wednesday + 3h)));
    EXPECT_TRUE(testsupport::waitForEvents([&] { return fast.todayEvents().size() == 2; }, 5s));
    fast.stopAutoRefresh();
    EXPECT_FALSE(fast.isAutoRefreshing());
}

// Started without any calendar, the program finds one added while it runs at its next refresh (the
// timer's), not only after a restart; home's calendar shows with the access.
TEST_F(CalendarServiceTest, ACalendarAddedWhileTheProgramRunsIsPickedUpAtTheNextRefresh) {
    const std::unique_ptr<CalendarService> made = makeFast();
    CalendarService& service = *made;
    requestAccessAndWait(service);
    // The timer has to run without access as well, since nothing below asks for access a second
    // time. If it were held back until access was granted, the new calendar would never be found.
    service.startAutoRefresh({});
    ASSERT_FALSE(service.authorized());
    QSignalSpy authorized(&service, &CalendarService::authorizedChanged);

    writeCalendar("arbeit.ics", calendar(event("later", "Später angelegt", wednesday + 1h, wednesday + 2h)));
    ASSERT_TRUE(testsupport::waitForEvents([&] { return !service.todayEvents().empty(); }, 5s)) << "never read";
    EXPECT_TRUE(service.authorized());
    // The timer may have ticked several times by now; the signal marks the change and is not
    // repeated at each refresh.
    EXPECT_EQ(authorized.count(), 1);
    EXPECT_EQ(titles(service.todayEvents()), (std::vector<std::string>{"Später angelegt"}));
    service.stopAutoRefresh();
}

// The data folder is a share that stops answering (every look at it waits, access() too): asking
// for access and the timer's ticks, due every 20 ms, return at once and leave the UI thread free; one
// look waits in the folder at a time, and once the folder answers the access and the lists come in.
TEST_F(CalendarServiceTest, AFolderThatDoesNotAnswerHoldsNeitherTheAccessNorTheTimerOnTheUiThread) {
    testsupport::FuseHangingFolder hanging(testsupport::toolPath("hung_folder"));
    if (!hanging.available()) SKIP_UNLESS_CI(hanging.reason());
    // The files are prepared through source(), while the service gets folder() as its data folder
    // and so meets the same content through the mount that can be made to hang.
    std::filesystem::create_directories(hanging.source() / "Parlora" / "calendars");
    testsupport::writeFile(hanging.source() / "Parlora" / "calendars" / "team.ics",
                           calendar(event("t", "Auf der Freigabe", wednesday + 1h, wednesday + 2h)));
    CalendarService::Options options;
    options.dataHome = hanging.folder();
    options.defaults = &defaults_;
    options.clock = [this] { return now_; };
    options.refreshInterval = 20ms;
    // Declared after the hanging folder and therefore destroyed before it, so the service is gone
    // by the time the mount is taken down.
    CalendarService service(options);
    QSignalSpy refreshed(&service, &CalendarService::eventsRefreshed);

    hanging.hold();
    // Guards against a test that blocks for good: if a call below did wait for the folder on this
    // thread, the release after 20 seconds lets it return, and fired() then turns that into a
    // failure.
    testsupport::LetGoAtLast watchdog(hanging, 20s);
    // Stays empty until the callback runs, which keeps "no answer yet" apart from a refusal.
    std::optional<bool> answer;
    service.requestAccess([&](bool granted) { answer = granted; });
    service.startAutoRefresh({});
    ASSERT_FALSE(watchdog.fired()) << "the access was looked for on the UI thread";
    // The look waits in the folder; the timer ticks meanwhile, and each tick returns at once.
    ASSERT_TRUE(testsupport::waitForEvents([&] { return hanging.held() > 0 || watchdog.fired(); }, 10s));
    // Taken as the baseline once the first look is known to wait in the folder; the check after
    // the loop compares against it.
    const int heldAtFirst = hanging.held();
    for (int tick = 0; tick < 10; ++tick) {
        bool answered = false;
        // The zero timer fires only when this thread's event loop turns, so each round proves the
        // thread is free. The direct call after it makes ten ticks certain, however the 20 ms
        // timer happens to fall.
        QTimer::singleShot(0, &service, [&] { answered = true; });
        ASSERT_TRUE(testsupport::waitForEvents([&] { return answered; }, 5s));
        service.refreshAndCheckAutoStart();
    }
    ASSERT_FALSE(watchdog.fired()) << "a tick waited for the folder";
    EXPECT_FALSE(answer.has_value()) << "answered before the folder did";
    EXPECT_FALSE(service.authorized());
    EXPECT_EQ(refreshed.count(), 0);
    // If each tick began a look of its own, the ten rounds would leave about ten of them waiting.
    // One more than the baseline is tolerated.
    EXPECT_LE(hanging.held(), heldAtFirst + 1) << "looks piled up behind the one that waits";

    hanging.letGo();
    ASSERT_TRUE(testsupport::waitForEvents([&] { return answer.has_value(); }, 20s));
    EXPECT_TRUE(*answer);
    EXPECT_TRUE(service.authorized());
    // Waited for separately, as the answer about access may arrive before the lists are filled.
    ASSERT_TRUE(testsupport::waitForEvents([&] { return !service.todayEvents().empty(); }, 20s));
    EXPECT_EQ(titles(service.todayEvents()), (std::vector<std::string>{"Auf der Freigabe"}));
    service.stopAutoRefresh();
}

// A calendar that cannot be read yet (here a named pipe nobody writes to) must not hold the UI thread:
// the refresh returns, the thread's events go on, and the lists come in when the read is done.
TEST_F(CalendarServiceTest, CalendarsAreReadOffTheUiThread) {
    const auto folder = temp_ / "Parlora" / "calendars";
    std::filesystem::create_directories(folder);
    const auto pipe = folder / "slow.ics";
    // Opening a named pipe for reading blocks until someone opens it for writing, so the read
    // stays stuck for exactly as long as the test wants.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    CalendarService& service = make();
    QSignalSpy refreshed(&service, &CalendarService::eventsRefreshed);
    service.requestAccess(); // a refresh on this thread would wait for a writer for good

    bool ticked = false;
    // A queued call runs when the event loop gets to it, so ticked shows that this thread still
    // handles events while the read is waiting.
    QMetaObject::invokeMethod(&service, [&] { ticked = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(testsupport::waitForEvents([&] { return ticked; }));
    EXPECT_EQ(refreshed.count(), 0);
    EXPECT_TRUE(service.todayEvents().empty());

    const std::string text = calendar(event("p", "Aus der Leitung", wednesday + 1h, wednesday + 2h));
    // Needs a thread of its own: opening for writing may block until the reader is there, and this
    // thread has to keep its event loop going to receive the result.
    std::thread writer([&] {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // A write may take fewer bytes than offered, so the loop goes on from where the last one
        // stopped. Closing the pipe afterwards gives the reader its end of file; without that the
        // read would not finish.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    // The outcome is stored and checked after the join. An ASSERT before it could leave the
    // function with the thread still joinable, and destroying such a std::thread ends the whole
    // program.
    const bool arrived = testsupport::waitForEvents([&] { return refreshed.count() > 0; });
    writer.join();
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(service.authorized());
    EXPECT_EQ(titles(service.todayEvents()), (std::vector<std::string>{"Aus der Leitung"}));
}

// An event repeating every second since 2020 (a valid file) lists a bounded number of today's
// occurrences, not every second of the day, and the refresh still ends.
// Events at the ends of the clock's range are listed and judged without overflowing it.
TEST_F(CalendarServiceTest, EventsReachingTheEndsOfTheClockAreListedAndDue) {
    writeCalendar("far.ics", calendar("BEGIN:VEVENT\r\nUID:old\r\nSUMMARY:Seit 1680\r\nDTSTART:16800101T000000Z\r\n"
                                      "DTEND:20300101T000000Z\r\nLOCATION:https://zoom.us/j/1\r\nEND:VEVENT\r\n"
                                      "BEGIN:VEVENT\r\nUID:forever\r\nSUMMARY:Bis 9999\r\nDTSTART:20261216T090000Z\r\n"
                                      "DTEND:99991231T000000Z\r\nLOCATION:https://zoom.us/j/2\r\nEND:VEVENT\r\n"));
    CalendarService& service = make();
    requestAccessAndWait(service);
    ASSERT_EQ(titles(service.todayEvents()), (std::vector<std::string>{"Seit 1680", "Bis 9999"}));
    // The clock counts nanoseconds in 64 bits and ends in the year 2262, so an end in 9999 is held
    // at the largest value instead of wrapping round to a date in the past.
    EXPECT_EQ(service.todayEvents()[1].endDate, Date::max());
    // Some 346 years lie between 1680 and now, more than the roughly 292 a signed 64-bit
    // nanosecond count can hold. Subtracting the two directly would overflow, so isDue has to
    // compare without forming that difference.
    for (const CalendarEvent& event : service.todayEvents()) EXPECT_TRUE(CalendarService::isDue(event, wednesday)) << event.title;
    EXPECT_EQ(service.todayEventsList()[1].toMap()["endDate"].toDateTime().date().year(), 2262);
}

TEST_F(CalendarServiceTest, AnEventEverySecondSince2020GivesABoundedList) {
    writeCalendar("seconds.ics", calendar(event("tick", "Sekündlich", at(2020, 1, 1), at(2020, 1, 1, 0, 0, 1),
                                                "RRULE:FREQ=SECONDLY\r\nLOCATION:https://zoom.us/j/1\r\n") +
                                          event("real", "Echt", wednesday + 1h, wednesday + 2h)));
    CalendarService& service = make();
    requestAccessAndWait(service);
    const auto& today = service.todayEvents();
    // The limit applies per event: the series uses it up completely and "Echt" adds the one more.
    ASSERT_EQ(today.size(), platform::CalendarStore::maxOccurrencesPerEvent + 1);
    // The limit counts from the start of the window, not from the series' first date. Counted from
    // 2020, it would be spent long before today and the list would hold none of today's
    // occurrences.
    EXPECT_EQ(today.front().startDate, at(2026, 12, 16));
    EXPECT_EQ(today.front().conferenceURL, "https://zoom.us/j/1");
    // Looked up by title, as its position depends on how many of the series' occurrences come
    // before 11:00.
    EXPECT_TRUE(std::any_of(today.begin(), today.end(), [](const CalendarEvent& e) { return e.title == "Echt"; }));
}

} // namespace
} // namespace parlora
