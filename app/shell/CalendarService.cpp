#include "app/shell/CalendarService.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include "app/model/AppPaths.h"
#include "app/shell/ShownText.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

qint64 toMillis(Date date) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

Date fromMillis(qint64 millis) { return Date(std::chrono::milliseconds(millis)); }

QDateTime localDateTime(Date date) { return QDateTime::fromMSecsSinceEpoch(toMillis(date), Qt::LocalTime); }

// Zoom and Webex allow any subdomain run; the plain web scheme is not a meeting link.
const char* const conferencePatterns[] = {
    R"(https://[A-Za-z0-9.\-]*zoom\.us/\S+)",
    R"(https://teams\.microsoft\.com/\S+)",
    R"(https://teams\.live\.com/\S+)",
    R"(https://meet\.google\.com/\S+)",
    R"(https://[A-Za-z0-9.\-]*webex\.com/\S+)",
};

std::string removeAll(std::string text, const std::string& part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
    return text;
}

QVariantList toList(const std::vector<CalendarEvent>& events) {
    QVariantList list;
    for (const CalendarEvent& event : events) {
        QStringList attendees;
        for (const std::string& attendee : event.attendees) attendees << ShownText::line(attendee);
        list << QVariantMap{{"id", QString::fromStdString(event.id)},
                            {"title", ShownText::line(event.title)},
                            {"startDate", localDateTime(event.startDate)},
                            {"endDate", localDateTime(event.endDate)},
                            {"attendees", attendees},
                            {"conferenceURL", QString::fromStdString(event.conferenceURL.value_or(""))},
                            {"calendarTitle", QString::fromStdString(event.calendarTitle)}};
    }
    return list;
}

} // namespace

CalendarService::CalendarService(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    if (!options_.defaults) throw std::invalid_argument("CalendarService needs the settings");
    timer_.setInterval(options_.refreshInterval);
    connect(&timer_, &QTimer::timeout, this, &CalendarService::refreshAndCheckAutoStart);
    reader_.setMaxThreadCount(1);
}

CalendarService::~CalendarService() {
    ui_.invalidate();
    reader_.clear();
    reader_.waitForDone();
}

Date CalendarService::now() const { return options_.clock ? options_.clock() : std::chrono::system_clock::now(); }

std::filesystem::path CalendarService::dataHome() const {
    return options_.dataHome.empty() ? AppPaths::applicationSupportDirectory() : options_.dataHome;
}

std::vector<std::filesystem::path> CalendarService::calendarSources(const std::filesystem::path& dataHome) {
    std::vector<std::filesystem::path> sources{dataHome / "Parlora" / "calendars"};
    // The desktop's calendar store keeps each local calendar as one file in a folder of its own.
    std::error_code error;
    std::vector<std::filesystem::path> store;
    for (const auto& entry : std::filesystem::directory_iterator(dataHome / "evolution" / "calendar", error)) {
        const auto file = entry.path() / "calendar.ics";
        if (std::filesystem::is_regular_file(file, error)) store.push_back(file);
    }
    std::sort(store.begin(), store.end());
    sources.insert(sources.end(), store.begin(), store.end());
    return sources;
}

CalendarService::Days CalendarService::days(Date now) {
    const QDate today = localDateTime(now).date();
    Days days;
    // Calendar days: a day of 23 or 25 hours counts as one day.
    const QDateTime startOfToday = today.startOfDay();
    const QDateTime startOfTomorrow = today.addDays(1).startOfDay();
    const QDateTime endOfWindow = today.addDays(2).startOfDay();
    days.startOfToday = startOfToday.isValid() ? fromMillis(startOfToday.toMSecsSinceEpoch()) : now;
    days.startOfTomorrow = startOfTomorrow.isValid() ? fromMillis(startOfTomorrow.toMSecsSinceEpoch()) : now;
    days.endOfWindow = endOfWindow.isValid() ? fromMillis(endOfWindow.toMSecsSinceEpoch()) : now;
    // Shortly after midnight the window reaches back into yesterday, so a meeting that is still
    // running is not lost.
    days.fetchFrom = std::min(now - std::chrono::minutes(30), days.startOfToday);
    return days;
}

CalendarService::Lists CalendarService::partition(const std::vector<platform::CalendarStore::Event>& events, Date now) {
    const Days d = days(now);
    const QDate today = localDateTime(now).date();
    Lists lists;
    for (const auto& stored : events) {
        if (stored.uid.empty()) continue; // no identifier: not listed
        const bool startsToday = localDateTime(stored.start).date() == today;
        const bool endsToday = localDateTime(stored.end).date() == today;
        const bool spansToday = stored.start < d.startOfToday && stored.end > d.startOfTomorrow;
        if (startsToday || endsToday || spansToday) lists.today.push_back(makeEvent(stored));
        if (stored.start >= d.startOfTomorrow && stored.start < d.endOfWindow) lists.tomorrow.push_back(makeEvent(stored));
    }
    // An event from today into tomorrow starts today: it is in today's list only, by the rules above.
    return lists;
}

CalendarEvent CalendarService::makeEvent(const platform::CalendarStore::Event& stored) {
    CalendarEvent event;
    event.id = stored.id;
    event.title = stored.title.empty() ? "Termin" : stored.title;
    event.startDate = stored.start;
    event.endDate = stored.end;
    for (const auto& attendee : stored.attendees)
        event.attendees.push_back(attendee.name.empty() ? removeAll(attendee.address, "mailto:") : attendee.name);
    event.conferenceURL = extractConferenceURL(stored.url, stored.location, stored.notes);
    event.calendarTitle = stored.calendar;
    return event;
}

std::optional<std::string> CalendarService::extractConferenceURL(const std::string& url, const std::string& location,
                                                                 const std::string& notes) {
    QStringList parts;
    for (const std::string* part : {&url, &location, &notes})
        if (!part->empty()) parts << QString::fromStdString(*part);
    const QString text = parts.join(' ');
    // Compiled once per thread: a refresh may list hundreds of occurrences of one event.
    static thread_local const std::vector<QRegularExpression> expressions = [] {
        std::vector<QRegularExpression> compiled;
        // White space in the Unicode sense ends a link, as a line break or a no-break space does.
        for (const char* pattern : conferencePatterns)
            compiled.emplace_back(QString::fromLatin1(pattern), QRegularExpression::UseUnicodePropertiesOption);
        return compiled;
    }();
    for (const QRegularExpression& expression : expressions) {
        if (!expression.isValid()) continue;
        const QRegularExpressionMatch match = expression.match(text);
        if (!match.hasMatch()) continue;
        const QString found = match.captured(0);
        const QUrl link(found, QUrl::StrictMode);
        if (link.isValid() && !link.host().isEmpty()) return found.toStdString();
    }
    return std::nullopt;
}

bool CalendarService::isDue(const CalendarEvent& event, Date now) {
    // Subtracted only when the start lies ahead: a start centuries back would overflow the clock's count.
    const bool startsSoon = event.startDate > now && event.startDate - now < std::chrono::seconds(300);
    const bool running = event.startDate <= now && now < event.endDate;
    return startsSoon || running;
}

void CalendarService::requestAccess() { refreshThen({}); }

void CalendarService::requestAccess(std::function<void(bool authorized)> answered) {
    if (!answered) return requestAccess();
    refreshThen([this, answered = std::move(answered)] { answered(authorized_); });
}

CalendarService::Lists CalendarService::fetch(const std::filesystem::path& dataHome, Date now) {
    const Days d = days(now);
    return partition(platform::CalendarStore(calendarSources(dataHome)).events(d.fetchFrom, d.endOfWindow), now);
}

void CalendarService::refreshEvents() { refreshThen({}); }

void CalendarService::refreshThen(std::function<void()> then) {
    if (fetching_) {
        // The look in flight may have missed a change: one more look follows it.
        fetchAgain_ = true;
        if (then) afterNextFetch_.push_back(std::move(then));
        return;
    }
    if (then) afterFetch_.push_back(std::move(then));
    startFetch();
}

void CalendarService::startFetch() {
    fetching_ = true;
    // The clock is asked here, on the UI thread; the worker gets plain values only. Even the look at
    // whether a calendar can be read waits there: on a share that does not answer, an access() takes
    // as long as the share does.
    std::function<Reading()> work = [home = dataHome(), at = now()] {
        Reading reading;
        reading.readable = platform::CalendarStore(calendarSources(home)).isReadable();
        if (reading.readable) reading.lists = fetch(home, at);
        return reading;
    };
    ui_.run<Reading>(reader_, std::move(work), [this](Outcome<Reading> outcome) { finishFetch(std::move(outcome)); });
}

void CalendarService::finishFetch(Outcome<Reading> outcome) {
    fetching_ = false;
    if (outcome.succeeded()) {
        Reading& reading = *outcome.value;
        if (authorized_ != reading.readable) {
            authorized_ = reading.readable;
            emit authorizedChanged();
        }
        Lists& lists = reading.lists;
        if (reading.readable && lists.today != today_) {
            today_ = std::move(lists.today);
            emit todayEventsChanged();
        }
        if (reading.readable && lists.tomorrow != tomorrow_) {
            tomorrow_ = std::move(lists.tomorrow);
            emit tomorrowEventsChanged();
        }
    } else {
        platform::Log::parlora("Calendar read failed: " + outcome.errorDescription(), platform::LogLevel::error);
    }
    emit eventsRefreshed();
    const auto done = std::move(afterFetch_);
    afterFetch_.clear();
    if (fetchAgain_) {
        fetchAgain_ = false;
        afterFetch_ = std::move(afterNextFetch_);
        afterNextFetch_.clear();
        startFetch();
    }
    for (const auto& then : done) then();
}

void CalendarService::startAutoRefresh(AutoStart onAutoStart) {
    timer_.stop();
    onAutoStart_ = std::move(onAutoStart);
    timer_.start();
    refreshEvents();
}

void CalendarService::stopAutoRefresh() {
    timer_.stop();
    onAutoStart_ = {};
}

void CalendarService::refreshAndCheckAutoStart() {
    refreshThen([this] { checkAutoStart(onAutoStart_); });
}

void CalendarService::checkAutoStart(const AutoStart& onAutoStart) {
    if (!options_.defaults->boolean("autoStartFromCalendar").value_or(false)) return;
    const Date at = now();
    // A copy: the callback may start a recording, whose events could refresh the list.
    const std::vector<CalendarEvent> events = today_;
    for (const CalendarEvent& event : events) {
        if (!isDue(event, at) || !event.conferenceURL || autoStartedEventIDs_.count(event.id)) continue;
        autoStartedEventIDs_.insert(event.id);
        if (onAutoStart) onAutoStart(event);
    }
}

QVariantList CalendarService::todayEventsList() const { return toList(today_); }

QVariantList CalendarService::tomorrowEventsList() const { return toList(tomorrow_); }

} // namespace parlora
