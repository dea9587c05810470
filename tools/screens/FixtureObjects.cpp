#include "tools/screens/FixtureObjects.h"

#include <QDateTime>

#include "tools/screens/UiFixtures.h"

namespace parlora::screens {
namespace {

QDateTime at(int day, int hour, int minute)
{
    const Date d = UiFixtures::at(day, hour, minute);
    // Rounded to whole milliseconds, the finest step a QDateTime holds; the result is in local
    // time.
    return QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(d.time_since_epoch()).count());
}

QVariantMap makeEvent(const QString& id, const QString& title, QDateTime start, QDateTime end, QStringList attendees,
                  const QString& link)
{
    return {{"id", id}, {"title", title}, {"startDate", start}, {"endDate", end}, {"attendees", attendees},
            {"conferenceURL", link}, {"calendarTitle", "Arbeit"}};
}

} // namespace

std::unique_ptr<FixtureCalendar> FixtureCalendar::typicalDay()
{
    auto calendar = std::make_unique<FixtureCalendar>();
    // The third event has no attendees and no link.
    calendar->todayEvents = {
        makeEvent("e1", "Daily Standup", at(0, 9, 0), at(0, 9, 15), {"Anna", "Ben"}, {}),
        makeEvent("e2", "Design-Review Onboarding", at(0, 10, 0), at(0, 11, 0),
              {"Anna", "Ben", "Carla", "Deniz", "Eva"}, "https://teams.example.org/l/meetup-join/42"),
        makeEvent("e3", "Kundentermin Müller GmbH", at(0, 14, 0), at(0, 15, 0), {}, {}),
    };
    calendar->tomorrowEvents = {makeEvent("e4", "Sprint-Planung", at(1, 10, 0), at(1, 12, 0), {"Team"}, {})};
    return calendar;
}

} // namespace parlora::screens
