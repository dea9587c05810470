#include "app/shell/MeetingSearch.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace shelltest
