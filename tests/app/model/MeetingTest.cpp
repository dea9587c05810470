/*
 * Checks Meeting as a value (equality, hashing, enumeration texts, the state of a new meeting) and
 * the conversion of dates to and from text and seconds. The meeting tests start from the richly
 * filled fullMeeting(), so one small edit shows whether a nested field takes part in the
 * comparison. The date tests build their expected values with at() and hold them against what the
 * conversions return.
 */
#include <cmath>
#include <unordered_set>

#include <gtest/gtest.h>

#include "app/model/Meeting.h"
#include "ModelFixtures.h"

using namespace parlora;
using testsupport::fullMeeting;

TEST(MeetingTest, EqualityComparesEveryNestedField)
{
    const Meeting base = fullMeeting();
    struct Case {
        const char* what;
        void (*change)(Meeting&);
    };
    // Each edit must differ from the fixture's value: actionItems[1] is completed there, so
    // setting its flag to false is a real change.
    const Case cases[] = {
        {"highlight note", [](Meeting& m) { m.highlights[0].note = "Anders"; }},
        {"title", [](Meeting& m) { m.title += "!"; }},
        {"segment speaker", [](Meeting& m) { m.transcript->segments[1].speakerLabel = "B"; }},
        {"action item flag", [](Meeting& m) { m.summary->actionItems[1].isCompleted = false; }},
        {"no transcript", [](Meeting& m) { m.transcript.reset(); }},
        {"question answered", [](Meeting& m) { m.agentQuestions[0].answered = true; }},
        {"date by a second", [](Meeting& m) { m.date += std::chrono::seconds(1); }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps the edits from adding up, so a failure points to one
        // field.
        Meeting changed = base;
        c.change(changed);
        EXPECT_NE(changed, base) << c.what;
    }
    // An operator== that was false for everything would pass all the cases above; this line
    // catches it.
    EXPECT_EQ(Meeting(base), base);
}

TEST(MeetingTest, EqualMeetingsHashAlikeAndServeAsSetMembers)
{
    const Meeting a = fullMeeting();
    Meeting b = a;
    EXPECT_EQ(std::hash<Meeting>{}(a), std::hash<Meeting>{}(b));
    // Hashes are compared before this edit only: equal values must hash alike, but different ones
    // may collide.
    b.tags.push_back("x");
    const std::unordered_set<Meeting> set{a, b, a};
    EXPECT_EQ(set.size(), 2U);
    EXPECT_TRUE(set.contains(b));
}

TEST(MeetingTest, EnumerationTextsAreExactCaseNames)
{
    EXPECT_EQ(enumFromString<MeetingStatus>("completed"), MeetingStatus::completed);
    EXPECT_EQ(enumFromString<MeetingStatus>("Completed"), std::nullopt);
    // auto is a C++ keyword, so the enumerator ends in an underscore that its text must not show.
    EXPECT_EQ(enumFromString<AgentQuestion::Source>("auto"), AgentQuestion::Source::auto_);
    EXPECT_EQ(toString(AgentQuestion::Source::auto_), "auto");
    EXPECT_EQ(toString(AudioSource::system), "system");
    EXPECT_EQ(enumFromString<ChatMessage::Role>("assistant"), ChatMessage::Role::assistant);

    const auto kinds = allCases<HighlightMarker::Kind>();
    ASSERT_EQ(kinds.size(), 5U);
    EXPECT_EQ(kinds.front(), HighlightMarker::Kind::bookmark);
    EXPECT_EQ(kinds.back(), HighlightMarker::Kind::followup);
    for (auto kind : kinds)
        EXPECT_EQ(enumFromString<HighlightMarker::Kind>(toString(kind)), kind);
}

TEST(MeetingTest, NewMeetingStartsRecordingWithNothingAttached)
{
    const Date now = testsupport::at(2026, 1, 2, 3, 4);
    const Meeting m = Meeting::startingNow("Neu", now);
    EXPECT_EQ(m.date, now);
    EXPECT_EQ(m.status, MeetingStatus::recording);
    EXPECT_EQ(m.duration, 0);
    EXPECT_FALSE(m.transcript || m.summary || m.agenda || m.errorMessage || m.expectedSpeakerCount);
    EXPECT_NE(m.id, Meeting::startingNow("Neu", now).id);
}

TEST(DateTest, InternetDateTimesParseWithOffsetsAndRejectFractions)
{
    const Date reference = testsupport::at(2025, 3, 14, 9, 26, 53);
    struct Case {
        const char* text;
        std::optional<Date> expected;
    };
    // 11:26:53 at +02:00 and 04:26:53 at -0500 are both 09:26:53 UTC, and the offset's colon is
    // optional. A missing offset is refused, not read as UTC.
    const Case cases[] = {
        {"2025-03-14T09:26:53Z", reference},
        {"2025-03-14T11:26:53+02:00", reference},
        {"2025-03-14T04:26:53-0500", reference},
        {"2025-03-14T09:26:53.250Z", std::nullopt},
        {"2025-03-14 09:26:53Z", std::nullopt},
        {"2025-03-14T09:26:53", std::nullopt},
        {"2025-02-30T09:26:53Z", std::nullopt},
        {"2025-03-14T24:00:00Z", std::nullopt},
        {"9999-03-14T09:26:53Z", std::nullopt},
        {"2025-3-14T09:26:53Z", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseInternetDateTime(c.text), c.expected) << c.text;
    // The 999 ms are cut off, not rounded up to second 54.
    EXPECT_EQ(formatInternetDateTime(reference + std::chrono::milliseconds(999)), "2025-03-14T09:26:53Z");
    EXPECT_EQ(formatInternetDateTime(testsupport::at(1969, 12, 31, 23, 59, 59)), "1969-12-31T23:59:59Z");
}

TEST(DateTest, ReferenceSecondsCountFrom2001)
{
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(testsupport::at(2001, 1, 1, 0, 0, 10)), 10.0);
    // 10.5 seconds before midnight is 23:59:49.5 on the last day of 2000.
    EXPECT_EQ(dateFromReferenceSeconds(-10.5), testsupport::at(2000, 12, 31, 23, 59, 49) + std::chrono::milliseconds(500));
    EXPECT_FALSE(dateFromReferenceSeconds(NAN));
    EXPECT_FALSE(dateFromReferenceSeconds(1e300));
}
