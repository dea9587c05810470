#pragma once

#include <QString>
#include <QStringList>

#include <set>
#include <string>
#include <vector>

#include "app/model/Date.h"
#include "app/model/Meeting.h"

namespace parlora::ui {

// The meeting list's rules, apart from any view: the search filter, the date groups and the
// stored set of expanded groups ("meetingListExpandedGroups": titles joined by ",").
// Thread rule: any thread (pure functions); dates are judged in the local time zone.
struct MeetingGroups {
    struct Group {
        QString title;
        std::vector<const Meeting*> meetings;
    };

    static const QStringList& titles(); // "Heute", "Gestern", "Diese Woche", "Älter"
    // All four titles in display order: every group starts expanded.
    static QString defaultExpanded();

    // Title, else the transcript's segment texts joined by one space, contain the query, letter
    // case ignored under the locale's rules, diacritics kept. The query is not trimmed.
    static bool matches(const Meeting& meeting, const QString& query);
    // The groups in table order, empty ones left out; within a group the list order stays. An empty
    // query takes every meeting.
    static std::vector<Group> group(const std::vector<Meeting>& meetings, const QString& query, Date now);
    // The instants that separate the groups at one moment, computed once per grouping: the local
    // starts of yesterday, today and tomorrow, and the same wall-clock time seven days before.
    struct Boundaries {
        explicit Boundaries(Date now);
        Date yesterdayStart, todayStart, tomorrowStart, weekAgo;
        // The index of the group's title in titles().
        int groupIndex(Date date) const;
    };

    // Which group a date falls into at `now`.
    static QString groupTitle(Date date, Date now);
    // Whole days from `date` to `now`, truncated towards zero (negative for a date ahead).
    static long long wholeDays(Date date, Date now);

    static std::set<QString> parseExpanded(const QString& raw);
    static bool isExpanded(const QString& raw, const QString& title);
    // The stored text after a header press: the title inserted or removed, the set sorted by code
    // point and joined by ",".
    static QString toggled(const QString& raw, const QString& title, bool expanded);
};

} // namespace parlora::ui
