/*
 * Converts between the stored comma-joined text of expanded titles and a set of them. Reading
 * skips empty pieces and drops duplicates, and each change parses the whole text, edits the set
 * and writes it anew.
 */
#include "app/ui/main/MeetingGroups.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/shell/MeetingSearch.h"

namespace parlora::ui {

const QStringList& MeetingGroups::titles()
{
    // Built once, on the first call; C++ guards that initialization across threads, and the
    // returned reference stays valid afterwards.
    static const QStringList list = [] {
        QStringList l;
        for (const char* title : MeetingSearch::titles)
            l << QString::fromUtf8(title);
        return l;
    }();
    return list;
}

QString MeetingGroups::defaultExpanded()
{
    return titles().join(QLatin1Char(','));
}

std::set<QString> MeetingGroups::parseExpanded(const QString& raw)
{
    std::set<QString> set;
    for (const QString& piece : raw.split(QLatin1Char(','), Qt::SkipEmptyParts))
        set.insert(piece);
    return set;
}

bool MeetingGroups::isExpanded(const QString& raw, const QString& title)
{
    return parseExpanded(raw).contains(title);
}

QString MeetingGroups::toggled(const QString& raw, const QString& title, bool expanded)
{
    auto set = parseExpanded(raw);
    if (expanded)
        set.insert(title);
    else
        set.erase(title);
    // Adding "Älter" to "Heute,Gestern" gives "Gestern,Heute,Älter", since "Ä" encodes above every
    // ASCII letter.
    std::vector<std::string> sorted;
    for (const QString& t : set)
        sorted.push_back(t.toStdString());
    std::sort(sorted.begin(), sorted.end()); // UTF-8 byte order is code-point order
    QStringList list;
    for (const std::string& t : sorted)
        list.append(QString::fromStdString(t));
    return list.join(QLatin1Char(','));
}

} // namespace parlora::ui
