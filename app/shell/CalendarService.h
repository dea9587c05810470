#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <QVariantList>

#include "app/model/Date.h"
#include "app/services/common/UiThread.h"
#include "platform/calendar/CalendarStore.h"

namespace platform {
class UserDefaults;
}

namespace parlora {

// One calendar event as the home screen shows it and the auto-start sees it.
struct CalendarEvent {
    std::string id; // UID plus start: occurrences of a recurring event share their UID
    std::string title;
    Date startDate;
    Date endDate;
    std::vector<std::string> attendees; // name, else the address without "mailto:"
    std::optional<std::string> conferenceURL;
    std::string calendarTitle;

    bool operator==(const CalendarEvent&) const = default;
};

// Today's and tomorrow's events of the user's calendars, each with its conference link, refreshed
// every minute; when "autoStartFromCalendar" is on, a conference event that is about to begin (or
// runs) hands itself once per run to the auto-start callback.
//
// The calendars are iCalendar files: every ".ics" under <data>/Parlora/calendars/ and the file-backed
// calendars of the desktop's calendar store (<data>/evolution/calendar/<id>/calendar.ics), where
// <data> is $XDG_DATA_HOME. Access is granted when one of these can be read.
// Whether one can be read, and what they hold, is found out on a worker of the service's own: the data
// folder may be a share that does not answer for a minute, a file may be slow to read or hold rules
// that repeat every second. `authorized` and the lists change on the UI thread when a look is done.
// Thread rule: UI thread only; the static functions on any thread.
class CalendarService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool authorized READ authorized NOTIFY authorizedChanged)
    // Maps {id, title, startDate, endDate, attendees, conferenceURL ("" when none), calendarTitle}.
    Q_PROPERTY(QVariantList todayEvents READ todayEventsList NOTIFY todayEventsChanged)
    Q_PROPERTY(QVariantList tomorrowEvents READ tomorrowEventsList NOTIFY tomorrowEventsChanged)

public:
    using Clock = std::function<Date()>;
    using AutoStart = std::function<void(const CalendarEvent&)>;

    struct Options {
        // The folder holding "Parlora" and "evolution"; empty: $XDG_DATA_HOME (or ~/.local/share).
        std::filesystem::path dataHome;
        platform::UserDefaults* defaults = nullptr; // required: "autoStartFromCalendar"
        Clock clock;                                // empty: the system clock
        std::chrono::milliseconds refreshInterval{std::chrono::seconds(60)};
    };

    // Days of the calendar in the local time zone around `now`.
    struct Days {
        Date startOfToday;
        Date startOfTomorrow;
        Date endOfWindow; // start of the day after tomorrow
        Date fetchFrom;   // the earlier of now - 30 min and the start of today
    };
    struct Lists {
        std::vector<CalendarEvent> today;
        std::vector<CalendarEvent> tomorrow;
    };

    // Throws std::invalid_argument without settings.
    explicit CalendarService(Options options, QObject* parent = nullptr);
    ~CalendarService() override;

    // The calendar folders and files looked at: <data>/Parlora/calendars and each evolution calendar.
    static std::vector<std::filesystem::path> calendarSources(const std::filesystem::path& dataHome);
    static Days days(Date now);
    // Splits the store's events (in its order) into today's and tomorrow's lists.
    static Lists partition(const std::vector<platform::CalendarStore::Event>& events, Date now);
    static CalendarEvent makeEvent(const platform::CalendarStore::Event& event);
    // Reads the calendars under `dataHome` and splits them into the lists for `now`: one refresh's work.
    static Lists fetch(const std::filesystem::path& dataHome, Date now);
    // The first of the five meeting-link patterns (Zoom, Teams work, Teams personal, Meet, Webex)
    // that matches "url location notes".
    static std::optional<std::string> extractConferenceURL(const std::string& url, const std::string& location,
                                                           const std::string& notes);
    // d = start - now: due when 0 < d < 300 s, or when start <= now < end.
    static bool isDue(const CalendarEvent& event, Date now);

    // Looks off the UI thread whether a calendar can be read and, with access, reads them: as
    // refreshEvents(), then `answered` (when given) on the UI thread with `authorized` in place.
    Q_INVOKABLE void requestAccess();
    void requestAccess(std::function<void(bool authorized)> answered);
    // Looks again whether a calendar can be read (one may be added while the program runs) and, with
    // access, recomputes both lists, all off the UI thread; `authorized` and the lists change (and
    // `eventsRefreshed` follows) when the look is done. Without access the lists stay as they are. A
    // refresh asked for while one runs is done after it, once, so a slow read never piles up work.
    void refreshEvents();
    // Replaces the running timer (and its callback) by one that refreshes every interval and then
    // applies the auto-start rule; refreshes once at once, without the rule.
    void startAutoRefresh(AutoStart onAutoStart);
    void stopAutoRefresh();
    bool isAutoRefreshing() const { return timer_.isActive(); }
    // One timer tick: refresh, then, when the new lists are in, the auto-start rule.
    void refreshAndCheckAutoStart();
    // The auto-start rule over today's events.
    void checkAutoStart(const AutoStart& onAutoStart);

    bool authorized() const { return authorized_; }
    const std::vector<CalendarEvent>& todayEvents() const { return today_; }
    const std::vector<CalendarEvent>& tomorrowEvents() const { return tomorrow_; }
    QVariantList todayEventsList() const;
    QVariantList tomorrowEventsList() const;

signals:
    void authorizedChanged();
    void todayEventsChanged();
    void tomorrowEventsChanged();
    // A refresh's look is done and its answer in place (whether or not anything changed).
    void eventsRefreshed();

private:
    Date now() const;
    std::filesystem::path dataHome() const;
    // What one look off the UI thread found: whether a calendar can be read, and then their lists.
    struct Reading {
        bool readable = false;
        Lists lists;
    };
    // Refreshes, then runs `then` on the UI thread with the answer in place.
    void refreshThen(std::function<void()> then);
    void startFetch();
    void finishFetch(Outcome<Reading> outcome);

    Options options_;
    bool authorized_ = false;
    std::vector<CalendarEvent> today_;
    std::vector<CalendarEvent> tomorrow_;
    QTimer timer_;
    AutoStart onAutoStart_;
    std::set<std::string> autoStartedEventIDs_; // in memory only: an event fires once per run
    bool fetching_ = false;
    bool fetchAgain_ = false;
    std::vector<std::function<void()>> afterFetch_;     // run when the read in flight is in
    std::vector<std::function<void()>> afterNextFetch_; // asked for while a read was in flight
    QThreadPool reader_;                                 // one thread: reads are done in order
    UiThread ui_{this};
};

} // namespace parlora
