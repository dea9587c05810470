#include "app/shell/MeetingSearch.h"

#include <cstdlib>
#include <ctime>

#include <QDateTime>
#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "tests/app/shell/ShellTestSupport.h"

namespace shelltest {
namespace {

Meeting meetingWith(const std::string& title, std::vector<std::string> texts, std::vector<std::string> tags = {},
                    Date date = {}) {
    Meeting m = Meeting::startingNow(title, date);
    if (!texts.empty()) {
        Transcript t;
        for (const std::string& text : texts) t.segments.push_back(segment(text, 0, 1));
        m.transcript = t;
    }
    m.tags = std::move(tags);
    return m;
}

// The process's local time zone for one test: the day boundaries are local.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) before_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (before_) ::setenv("TZ", before_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> before_;
};

Date at(const char* iso) {
    const QDateTime time = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
    EXPECT_TRUE(time.isValid()) << iso;
    return Date(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

TEST(MeetingSearch, MatchesTitleOrJoinedTranscriptIgnoringLetterCaseAndFiltersByTag) {
    const Meeting planning = meetingWith("Quartalsplanung", {"Wir reden über das Budget", "und die Übergabe"}, {"Q3"});
    const Meeting empty = meetingWith("Leer", {});
    struct Case {
        std::string query;
        std::optional<std::string> tag;
        bool planningMatches, emptyMatches;
    };
    const Case cases[] = {
        {"", std::nullopt, true, true},
        {"PLANUNG", std::nullopt, true, false},            // title, letter case ignored
        {"budget und", std::nullopt, true, false},         // across two segments joined by a space
        {"ÜBERGABE", std::nullopt, true, false},           // umlauts change case too
        {"uebergabe", std::nullopt, false, false},         // diacritics are not folded
        {"ü", std::nullopt, true, false},                  // shorter than the byte triples
        {"Budgetplan", std::nullopt, false, false},
        {"", std::string("Q3"), true, false},
        {"budget", std::string("Q4"), false, false},
        {"leer", std::string("Q3"), false, false},
        {" Budget", std::nullopt, true, false},            // not trimmed: the space before it is there
        {"Budget ", std::nullopt, true, false},
        {" ", std::nullopt, true, false},                  // a space: the title has none, the transcript has
        {"budgetund", std::nullopt, false, false},
    };
    MeetingSearch search;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query + " / " + c.tag.value_or("-"));
        EXPECT_EQ(search.matches(planning, c.query, c.tag), c.planningMatches);
        EXPECT_EQ(search.matches(empty, c.query, c.tag), c.emptyMatches);
    }
    // A changed meeting is searched afresh once forgotten.
    Meeting renamed = planning;
    renamed.transcript->segments[0].text = "Nichts mehr";
    search.forget(renamed.id);
    EXPECT_FALSE(search.matches(renamed, "budget"));
}

TEST(MeetingSearch, GroupsByCalendarDayTodayYesterdayThisWeekOlder) {
    // 2025-12-06 10:00 UTC (the tests run in UTC).
    const Date now = std::chrono::system_clock::from_time_t(1'765'015'200);
    const auto ago = [&](double hours) {
        return now - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double, std::ratio<3600>>(hours));
    };
    struct Case {
        double hoursAgo;
        const char* title;
    };
    const Case cases[] = {{0, "Heute"},         {9.9, "Heute"},        {10.1, "Gestern"},    {33.9, "Gestern"},
                          {34.1, "Diese Woche"}, {24 * 6.9, "Diese Woche"}, {24 * 7, "Älter"}, {-5, "Heute"},
                          {-48, "Diese Woche"}};
    for (const Case& c : cases) EXPECT_STREQ(MeetingSearch::groupTitle(ago(c.hoursAgo), now), c.title) << c.hoursAgo;
    EXPECT_EQ(MeetingSearch::wholeDays(ago(24 * 6 + 23), now), 6);
    EXPECT_EQ(MeetingSearch::wholeDays(ago(-48), now), -2);

    std::vector<Meeting> meetings{meetingWith("a", {}, {}, ago(1)), meetingWith("b", {}, {}, ago(24 * 10)),
                                  meetingWith("c", {}, {}, ago(2)), meetingWith("d", {}, {}, ago(24 * 3))};
    MeetingSearch search;
    const auto groups = search.group(meetings, "", std::nullopt, now);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (MeetingGroup{"Heute", {&meetings[0], &meetings[2]}}));
    EXPECT_EQ(groups[1], (MeetingGroup{"Diese Woche", {&meetings[3]}}));
    EXPECT_EQ(groups[2], (MeetingGroup{"Älter", {&meetings[1]}}));
    EXPECT_TRUE(search.group(meetings, "zzz", std::nullopt, now).empty());
}

// "Diese Woche" ends after six whole calendar days: a day has passed when the same time of day comes
// again, so across a change of the clock the boundary is the wall-clock time, not 7 × 24 hours.
TEST(MeetingSearch, ThisWeekEndsAtTheSameWallClockTimeSevenDaysBackAcrossAClockChange) {
    ScopedTimeZone berlin("Europe/Berlin");
    struct Case {
        const char* what;
        const char* date;
        const char* now;
        const char* title;
        long long days;
    };
    const Case cases[] = {
        // Summer time began on 29 March 2026: that week has 167 hours.
        {"6 d 23 h 15 min earlier, a quarter hour earlier in the day", "2026-03-23T10:15:00+01:00",
         "2026-03-30T10:30:00+02:00", "Älter", 7},
        {"a quarter hour later in the day", "2026-03-23T10:45:00+01:00", "2026-03-30T10:30:00+02:00", "Diese Woche", 6},
        // Summer time ended on 25 October 2026: that week has 169 hours.
        {"7 d 0 h 45 min earlier, a quarter hour later in the day", "2026-10-19T10:45:00+02:00",
         "2026-10-26T10:30:00+01:00", "Diese Woche", 6},
        {"a quarter hour earlier in the day", "2026-10-19T10:15:00+02:00", "2026-10-26T10:30:00+01:00", "Älter", 7},
        // The 23-hour day is one calendar day.
        {"the short day's first minute", "2026-03-29T00:00:00+01:00", "2026-03-30T00:30:00+02:00", "Gestern", 1},
        {"the long day's last minute", "2026-10-25T23:59:00+01:00", "2026-10-26T00:01:00+01:00", "Gestern", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(MeetingSearch::groupTitle(at(c.date), at(c.now)), c.title);
        EXPECT_EQ(MeetingSearch::wholeDays(at(c.date), at(c.now)), c.days);
    }
}

// The list's groups follow the root's clock: half an hour later the meeting of a week ago is older.
TEST(MeetingSearch, ViewModelGroupsOnTheRootsClock) {
    ScopedTimeZone berlin("Europe/Berlin");
    ShellHarness h;
    h.now = at("2026-03-30T10:00:00+02:00");
    h.build();
    h.storeMeeting("Vor einer Woche", at("2026-03-23T10:15:00+01:00"));
    h.storeMeeting("Heute früh", at("2026-03-30T08:00:00+02:00"));
    MeetingListViewModel vm(*h.services);
    auto titles = [&] {
        std::vector<std::string> list;
        for (const MeetingGroup& g : vm.groupMeetings("")) list.push_back(g.title + ":" + std::to_string(g.meetings.size()));
        return list;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"Heute:1", "Diese Woche:1"}));
    h.now = at("2026-03-30T10:30:00+02:00");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Heute:1", "Älter:1"}));
    EXPECT_EQ(vm.groupMeetings("früh").size(), 1u);
}

} // namespace
} // namespace shelltest
