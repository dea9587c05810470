#pragma once

#include <memory>

#include <QObject>
#include <QVariantList>

namespace parlora::screens {

// Stand-ins with the published state of the calendar service and the installer, for screens
// shown in a fixed state: today's and tomorrow's events, a download at a given fraction.
class FixtureCalendar : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool authorized MEMBER authorized CONSTANT)
    Q_PROPERTY(QVariantList todayEvents MEMBER todayEvents CONSTANT)
    Q_PROPERTY(QVariantList tomorrowEvents MEMBER tomorrowEvents CONSTANT)

public:
    // Three events today (one past, one running at the fixture clock with a link and five
    // attendees, one later), one tomorrow. Owned by the caller.
    static std::unique_ptr<FixtureCalendar> typicalDay();

    bool authorized = true;
    QVariantList todayEvents;
    QVariantList tomorrowEvents;
};

class FixtureInstaller : public QObject {
    Q_OBJECT
    Q_PROPERTY(int phaseKind MEMBER phaseKind NOTIFY phaseChanged)
    Q_PROPERTY(double progress MEMBER progress NOTIFY phaseChanged)
    Q_PROPERTY(QString message MEMBER message NOTIFY phaseChanged)
    Q_PROPERTY(QString reason MEMBER reason NOTIFY phaseChanged)

public:
    // idle 0, downloading 1, extracting 2, finished 3, failed 4: the installer's phase kinds.
    int phaseKind = 0;
    double progress = 0;
    QString message;
    QString reason;

signals:
    void phaseChanged();
};

} // namespace parlora::screens
