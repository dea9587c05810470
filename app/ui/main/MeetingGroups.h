#pragma once

#include <QString>
#include <QStringList>

#include <set>

namespace parlora::ui {

// The meeting list's stored set of expanded date groups ("meetingListExpandedGroups": titles joined
// by ","). The groups themselves come from the view model's search (MeetingSearch).
// Thread rule: any thread (pure functions).
struct MeetingGroups {
    static const QStringList& titles(); // "Heute", "Gestern", "Diese Woche", "Älter"
    // All four titles in display order: every group starts expanded.
    static QString defaultExpanded();

    static std::set<QString> parseExpanded(const QString& raw);
    static bool isExpanded(const QString& raw, const QString& title);
    // The stored text after a header press: the title inserted or removed, the set sorted by code
    // point and joined by ",".
    static QString toggled(const QString& raw, const QString& title, bool expanded);
};

} // namespace parlora::ui
