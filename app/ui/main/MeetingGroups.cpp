#include "app/ui/main/MeetingGroups.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

namespace parlora::ui {
namespace {

QDateTime local(Date date)
{
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

// Whole calendar days from a to b (a <= b), counted as the calendar does: a day passes when the
// same time of day is reached again, across changes of the clock.
long long forwardDays(const QDateTime& a, const QDateTime& b)
{
    long long days = a.date().daysTo(b.date());
    if (days > 0 && a.addDays(days) > b)
        --days;
    return days;
}

} // namespace

const QStringList& MeetingGroups::titles()
{
    static const QStringList list{QStringLiteral("Heute"), QStringLiteral("Gestern"), QStringLiteral("Diese Woche"),
                                  QStringLiteral("Älter")};
    return list;
}

QString MeetingGroups::defaultExpanded()
{
    return titles().join(QLatin1Char(','));
}

bool MeetingGroups::matches(const Meeting& meeting, const QString& query)
{
    // Case-insensitive comparison folds letter case as German needs it, without a lowered copy.
    if (QString::fromStdString(meeting.title).contains(query, Qt::CaseInsensitive))
        return true;
    // Only a meeting whose title does not match pays for joining its segments.
    if (!meeting.transcript)
        return false;
    const auto& segments = meeting.transcript->segments;
    std::string joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            joined += ' ';
        joined += segments[i].text;
    }
    return QString::fromStdString(joined).contains(query, Qt::CaseInsensitive);
}

long long MeetingGroups::wholeDays(Date date, Date now)
{
    const QDateTime from = local(date);
    const QDateTime to = local(now);
    return from <= to ? forwardDays(from, to) : -forwardDays(to, from);
}

MeetingGroups::Boundaries::Boundaries(Date now)
{
    const QDateTime current = local(now);
    const QDate today = current.date();
    const auto instant = [](const QDateTime& t) { return Date(std::chrono::milliseconds(t.toMSecsSinceEpoch())); };
    yesterdayStart = instant(today.addDays(-1).startOfDay());
    todayStart = instant(today.startOfDay());
    tomorrowStart = instant(today.addDays(1).startOfDay());
    weekAgo = instant(current.addDays(-7));
}

int MeetingGroups::Boundaries::groupIndex(Date date) const
{
    if (date >= todayStart && date < tomorrowStart)
        return 0;
    if (date >= yesterdayStart && date < todayStart)
        return 1;
    // Fewer than seven whole days (a day ends when the same time of day comes again), or ahead.
    if (date > weekAgo)
        return 2;
    return 3;
}

QString MeetingGroups::groupTitle(Date date, Date now)
{
    return titles()[Boundaries(now).groupIndex(date)];
}

std::vector<MeetingGroups::Group> MeetingGroups::group(const std::vector<Meeting>& meetings, const QString& query,
                                                       Date now)
{
    std::vector<Group> groups;
    for (const QString& title : titles())
        groups.push_back({title, {}});
    const Boundaries boundaries(now);
    for (const Meeting& meeting : meetings) {
        if (!query.isEmpty() && !matches(meeting, query))
            continue;
        groups[std::size_t(boundaries.groupIndex(meeting.date))].meetings.push_back(&meeting);
    }
    std::erase_if(groups, [](const Group& g) { return g.meetings.empty(); });
    return groups;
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
