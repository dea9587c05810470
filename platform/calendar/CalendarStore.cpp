#include "platform/calendar/CalendarStore.h"

#include <algorithm>
#include <system_error>

#include <unistd.h>

#include "platform/calendar/ICalFile.h"

namespace platform {

namespace {

CalendarStore::TimePoint fromTime(icaltimetype time) {
    const icaltimezone* zone = time.zone ? time.zone : icaltimezone_get_utc_timezone();
    // All-day dates and floating times are read in the local time zone.
    if (time.is_date || (!time.zone && !icaltime_is_utc(time))) {
        struct tm parts {};
        parts.tm_year = time.year - 1900;
        parts.tm_mon = time.month - 1;
        parts.tm_mday = time.day;
        parts.tm_hour = time.is_date ? 0 : time.hour;
        parts.tm_min = time.is_date ? 0 : time.minute;
        parts.tm_sec = time.is_date ? 0 : time.second;
        parts.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(mktime(&parts));
    }
    return std::chrono::system_clock::from_time_t(icaltime_as_timet_with_zone(time, zone));
}

std::string text(const char* value) { return value ? value : ""; }

struct Collect {
    icalcomponent* event;
    std::string calendar;
    CalendarStore::TimePoint from, to;
    std::vector<CalendarStore::Event>* out;
};

void addOccurrence(icalcomponent* component, struct icaltime_span* span, void* data) {
    auto* collect = static_cast<Collect*>(data);
    (void)component;
    CalendarStore::Event event;
    event.uid = text(icalcomponent_get_uid(collect->event));
    event.title = text(icalcomponent_get_summary(collect->event));
    event.location = text(icalcomponent_get_location(collect->event));
    event.notes = text(icalcomponent_get_description(collect->event));
    if (icalproperty* url = icalcomponent_get_first_property(collect->event, ICAL_URL_PROPERTY))
        event.url = text(icalproperty_get_url(url));
    for (icalproperty* attendee = icalcomponent_get_first_property(collect->event, ICAL_ATTENDEE_PROPERTY); attendee;
         attendee = icalcomponent_get_next_property(collect->event, ICAL_ATTENDEE_PROPERTY)) {
        CalendarStore::Attendee person;
        person.address = text(icalproperty_get_attendee(attendee));
        if (icalparameter* name = icalproperty_get_first_parameter(attendee, ICAL_CN_PARAMETER))
            person.name = text(icalparameter_get_cn(name));
        event.attendees.push_back(std::move(person));
    }
    const icaltimetype dtstart = icalcomponent_get_dtstart(collect->event);
    event.isAllDay = dtstart.is_date;
    event.start = std::chrono::system_clock::from_time_t(span->start);
    event.end = std::chrono::system_clock::from_time_t(std::max(span->end, span->start));
    if (event.isAllDay) {
        // Whole days begin at local midnight, whatever zone libical put the span in.
        icaltimetype day = icaltime_from_timet_with_zone(span->start, 1, icaltimezone_get_utc_timezone());
        const icaltimetype dtend = icalcomponent_get_dtend(collect->event);
        const time_t days = icaltime_is_null_time(dtend)
                                ? 1
                                : std::max<time_t>(1, (icaltime_as_timet(dtend) - icaltime_as_timet(dtstart)) / 86400);
        const auto length = std::chrono::hours(24 * days);
        event.start = fromTime(day);
        event.end = event.start + length;
    }
    event.id = event.uid + "@" + std::to_string(std::chrono::system_clock::to_time_t(event.start));
    event.calendar = collect->calendar;
    if (event.end > collect->from && event.start < collect->to) collect->out->push_back(std::move(event));
}

} // namespace

CalendarStore::CalendarStore(std::vector<std::filesystem::path> sources) : sources_(std::move(sources)) {}

std::vector<std::filesystem::path> CalendarStore::files() const {
    std::vector<std::filesystem::path> found;
    for (const auto& source : sources_) {
        std::error_code error;
        if (std::filesystem::is_directory(source, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(source, error))
                if (entry.path().extension() == ".ics") found.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(source, error)) {
            found.push_back(source);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool CalendarStore::isReadable() const {
    return std::any_of(sources_.begin(), sources_.end(),
                       [](const auto& source) { return ::access(source.c_str(), R_OK) == 0; });
}

std::vector<CalendarStore::Event> CalendarStore::events(TimePoint from, TimePoint to) const {
    std::vector<Event> events;
    const icaltimezone* utc = icaltimezone_get_utc_timezone();
    const icaltimetype start = icaltime_from_timet_with_zone(std::chrono::system_clock::to_time_t(from) - 86400, 0, utc);
    const icaltimetype end = icaltime_from_timet_with_zone(std::chrono::system_clock::to_time_t(to) + 86400, 0, utc);
    for (const auto& file : files()) {
        ICalComponent calendar = readICalendarFile(file);
        if (!calendar) continue;
        std::string name = file.stem().string();
        for (icalproperty* p = icalcomponent_get_first_property(calendar.get(), ICAL_X_PROPERTY); p;
             p = icalcomponent_get_next_property(calendar.get(), ICAL_X_PROPERTY))
            if (text(icalproperty_get_x_name(p)) == "X-WR-CALNAME") name = text(icalproperty_get_x(p));
        for (icalcomponent* event = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT); event;
             event = icalcomponent_get_next_component(calendar.get(), ICAL_VEVENT_COMPONENT)) {
            Collect collect{event, name, from, to, &events};
            icalcomponent_foreach_recurrence(event, start, end, addOccurrence, &collect);
        }
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
    return events;
}

} // namespace platform
