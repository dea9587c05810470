/*
 * Turns calendar files into a sorted list of dated events for a time range. events() widens the
 * range to whole seconds, reads each file that files() finds and builds one Occurrences per
 * VEVENT, whose constructor does the whole expansion: exclusions first, then DTSTART, the rules
 * and the extra dates. Instants are compared as seconds since 1970, while rule steps are counted
 * on the wall clock, so the helpers at the top convert between the two. Nothing is kept between
 * calls: the source list is the only state, and the files are read again each time.
 */
#include "platform/calendar/CalendarStore.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include <unistd.h>

#include "platform/calendar/ICalFile.h"

namespace platform {

namespace {

using Seconds = std::int64_t;

// Whole days are left out here although they carry no zone either, because callers give them
// midnight instead of their time fields.
bool isFloating(const icaltimetype& time) { return !time.is_date && !time.zone && !icaltime_is_utc(time); }

// Whole days and floating times are read in the local time zone, as the file means them.
bool isLocal(const icaltimetype& time) { return time.is_date || isFloating(time); }

// mktime carries fields past their range into the next unit, and add() relies on this: January 31
// plus one day is passed as day 32 and comes back as February 1.
Seconds localSeconds(int year, int month, int day, int hour, int minute, int second) {
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // With -1 mktime works out whether daylight saving holds on that date; a fixed 0 would move
    // summer times by an hour.
    parts.tm_isdst = -1;
    return static_cast<Seconds>(mktime(&parts));
}

// Seconds since 1970 of a time of the file.
Seconds secondsOf(const icaltimetype& time) {
    if (time.is_date) return localSeconds(time.year, time.month, time.day, 0, 0, 0);
    if (isFloating(time)) return localSeconds(time.year, time.month, time.day, time.hour, time.minute, time.second);
    // Floating times have returned above, so a missing zone can only mean UTC here.
    return static_cast<Seconds>(
        icaltime_as_timet_with_zone(time, time.zone ? time.zone : icaltimezone_get_utc_timezone()));
}

// The time's fields read as if they were UTC: the wall clock of the time's own frame, where a rule
// counts its steps.
Seconds wallSeconds(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    // sys_days knows no zone and no daylight saving, so each day counts 86400 seconds and whole
    // steps can be added by plain arithmetic.
    const sys_days date{std::chrono::year{year} / static_cast<unsigned>(month) / static_cast<unsigned>(day)};
    return static_cast<Seconds>(date.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
}

Seconds wallSeconds(const icaltimetype& time) {
    return wallSeconds(time.year, time.month, time.day, time.is_date ? 0 : time.hour, time.is_date ? 0 : time.minute,
                       time.is_date ? 0 : time.second);
}

// The instant `seconds` on the wall clock of `frame`'s zone (the local zone for whole days and floating times).
Seconds wallSecondsInFrameOf(const icaltimetype& frame, Seconds seconds) {
    if (isLocal(frame)) {
        const time_t at = static_cast<time_t>(seconds);
        struct tm parts {};
        // An instant the C library cannot break down is returned unshifted, as if the local zone
        // were UTC.
        if (!localtime_r(&at, &parts)) return seconds;
        return wallSeconds(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                           parts.tm_sec);
    }
    const icaltimezone* zone = frame.zone ? frame.zone : icaltimezone_get_utc_timezone();
    return wallSeconds(icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, zone));
}

// The length of one step of a rule on the wall clock, for the frequencies whose steps all have one
// length there; 0 for months and years.
Seconds stepSeconds(const icalrecurrencetype& rule) {
    // An interval below 1 counts as 1, so the division in startNear() never meets a zero step from
    // it. Every 2 weeks gives 2 * 7 * 86400 = 1209600.
    const Seconds interval = std::max<Seconds>(1, rule.interval);
    switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: return interval;
    case ICAL_MINUTELY_RECURRENCE: return interval * 60;
    case ICAL_HOURLY_RECURRENCE: return interval * 3600;
    case ICAL_DAILY_RECURRENCE: return interval * 86400;
    case ICAL_WEEKLY_RECURRENCE: return interval * 7 * 86400;
    default: return 0;
    }
}

// A start for the rule's iteration shortly before `from`: DTSTART moved on by whole steps, so every
// occurrence the rule gives from there on is one it gives from DTSTART. Without COUNT only: COUNT counts
// from DTSTART itself. (libical's own icalrecur_iterator_set_start loses the step's phase for
// MINUTELY rules, so it is not used.)
icaltimetype startNear(const icaltimetype& dtstart, const icalrecurrencetype& rule, Seconds from, Seconds length) {
    const Seconds step = stepSeconds(rule);
    // Monthly and yearly rules have no fixed step, so they are walked from DTSTART, within the
    // step limit of follow().
    if (rule.count != 0 || step == 0) return dtstart;
    // Zone offsets differ between an occurrence and `from` by at most a couple of hours.
    const Seconds margin = step + (icaltime_is_utc(dtstart) ? 0 : 3 * 3600);
    // The event's length is taken off so that an occurrence begun before the range but still
    // running in it is reached. Daily from 2020-01-01 09:00 UTC, one hour long, range from
    // 2024-01-01 00:00: the target is 2023-12-30 23:00, 1459 days and 14 hours after DTSTART, so
    // the start moves 1459 days to 2023-12-30 09:00.
    const Seconds target = wallSecondsInFrameOf(dtstart, from) - length - margin;
    const Seconds distance = target - wallSeconds(dtstart);
    if (distance <= 0) return dtstart;
    // Integer division drops the part step; keeping it would shift the phase of every later
    // occurrence.
    const Seconds shift = distance / step * step;
    icaltimetype moved = dtstart;
    // Split into days and a rest below one day, since the arguments are ints and a shift given in
    // seconds alone would overflow after about 68 years.
    icaltime_adjust(&moved, static_cast<int>(shift / 86400), 0, 0, static_cast<int>(shift % 86400));
    return moved;
}

// Absent properties come as null, which std::string must not be built from. The copy also lets the
// text outlive the parsed calendar.
std::string text(const char* value) { return value ? value : ""; }

// The occurrences of one event that overlap [from, to), as start and end in seconds, by start.
class Occurrences {
public:
    Occurrences(icalcomponent* event, Seconds from, Seconds to) : from_(from), to_(to) {
        dtstart_ = icalcomponent_get_dtstart(event);
        // Without a usable DTSTART nothing is found, spans() stays empty and events() skips the
        // component.
        if (icaltime_is_null_time(dtstart_) || !icaltime_is_valid_time(dtstart_)) return;
        const icaltimetype dtend = icalcomponent_get_dtend(event);
        // An end before the start counts as no length, so a span never runs backwards.
        if (!icaltime_is_null_time(dtend)) length_ = std::max<Seconds>(0, secondsOf(dtend) - secondsOf(dtstart_));
        else if (dtstart_.is_date) length_ = 86400;
        // Rounded, because a clock change makes local days uneven: two days across a spring change
        // last 47 hours, 169200 / 86400 = 1.96, and must count as 2.
        if (dtstart_.is_date) days_ = std::max<Seconds>(1, static_cast<Seconds>(std::llround(length_ / 86400.0)));
        // Must be complete before the first add(), since addSpan() checks exclusions only as a
        // span arrives and nothing is removed later. An exclusion matches by its exact start
        // instant.
        for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY))
            excluded_.insert(secondsOf(icalproperty_get_exdate(p)));

        // DTSTART is always the first occurrence, whether or not the rule gives it.
        add(dtstart_);
        for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); p;
             p = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY))
            follow(icalproperty_get_rrule(p));
        for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
            // An RDATE holds either a plain time, which takes the event's own length, or a period
            // that brings its own end or duration.
            const icaldatetimeperiodtype date = icalproperty_get_rdate(p);
            if (!icaltime_is_null_time(date.time)) {
                add(date.time);
            } else if (!icaltime_is_null_time(date.period.start)) {
                const Seconds start = secondsOf(date.period.start);
                const Seconds end = icaltime_is_null_time(date.period.end)
                                        ? start + icaldurationtype_as_int(date.period.duration)
                                        : secondsOf(date.period.end);
                addSpan(start, std::max(start, end));
            }
        }
    }

    bool isAllDay() const { return dtstart_.is_date; }
    // At most maxOccurrencesPerEvent, the earliest.
    std::vector<std::pair<Seconds, Seconds>> spans() const {
        // The map is ordered by start, so cutting the tail keeps the earliest, whichever rule or
        // date they came from.
        std::vector<std::pair<Seconds, Seconds>> list(found_.begin(), found_.end());
        if (list.size() > CalendarStore::maxOccurrencesPerEvent) list.resize(CalendarStore::maxOccurrencesPerEvent);
        return list;
    }

private:
    void follow(const icalrecurrencetype& rule) {
        icalrecur_iterator* iterator = icalrecur_iterator_new(rule, startNear(dtstart_, rule, from_, length_));
        // A rule the library refuses adds nothing; the occurrence at DTSTART is already in.
        if (!iterator) return;
        std::size_t added = 0;
        // Steps that add nothing, such as those before the range or excluded ones, still count
        // here. This ends a rule that never reaches the range.
        for (std::size_t steps = 0; steps < CalendarStore::maxRuleSteps; ++steps) {
            const icaltimetype next = icalrecur_iterator_next(iterator);
            // The iterator runs forward in time, so the first occurrence at or past the end of the
            // range finishes the rule.
            if (icaltime_is_null_time(next) || secondsOf(next) >= to_) break;
            if (add(next) && ++added >= CalendarStore::maxOccurrencesPerEvent) break;
        }
        icalrecur_iterator_free(iterator);
    }

    // True only when the occurrence is new and in range, which is what follow() counts.
    bool add(const icaltimetype& time) {
        if (time.is_date) {
            // Whole days begin at local midnight and last whole calendar days, 23 or 25 hours included.
            const Seconds start = localSeconds(time.year, time.month, time.day, 0, 0, 0);
            // The cap of 1 << 20 days keeps the cast and the sum within int however far off DTEND
            // lies.
            const Seconds end = localSeconds(time.year, time.month, time.day + static_cast<int>(std::min<Seconds>(days_, 1 << 20)), 0, 0, 0);
            return addSpan(start, std::max(start, end));
        }
        const Seconds start = secondsOf(time);
        // Timed events last a fixed number of elapsed seconds, also across a clock change, unlike
        // the whole days above.
        return addSpan(start, start + length_);
    }

    bool addSpan(Seconds start, Seconds end) {
        if (excluded_.count(start)) return false;
        // Half-open on both sides: a span ending exactly at the start of the range, or starting
        // exactly at its end, is out.
        if (!(end > from_ && start < to_)) return false;
        // The first span at a start wins. An RDATE period starting together with DTSTART or a
        // rule's occurrence therefore does not change its end.
        return found_.emplace(start, end).second;
    }

    Seconds from_, to_;
    icaltimetype dtstart_ = icaltime_null_time();
    // In seconds; for whole days it only helps startNear() reach back far enough, while add() uses
    // days_.
    Seconds length_ = 0;
    Seconds days_ = 1;
    std::set<Seconds> excluded_;
    std::map<Seconds, Seconds> found_;
};

} // namespace

std::optional<CalendarStore::TimePoint> CalendarStore::timePoint(std::int64_t seconds) {
    using namespace std::chrono;
    // Whole seconds only, so the conversion to the clock's nanoseconds cannot overflow.
    constexpr std::int64_t limit = duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
    // Checked before the conversion below, which multiplies into the clock's finer unit and would
    // overflow.
    if (seconds > limit || seconds < -limit) return std::nullopt;
    return TimePoint(duration_cast<TimePoint::duration>(std::chrono::seconds(seconds)));
}

CalendarStore::CalendarStore(std::vector<std::filesystem::path> sources) : sources_(std::move(sources)) {}

std::vector<std::filesystem::path> CalendarStore::files() const {
    std::vector<std::filesystem::path> found;
    for (const auto& source : sources_) {
        std::error_code error;
        // The error_code forms report a missing source as false instead of throwing, so it
        // contributes no files.
        if (std::filesystem::is_directory(source, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(source, error))
                if (entry.path().extension() == ".ics") found.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(source, error)) {
            found.push_back(source);
        }
    }
    // Directory order is unspecified; sorting makes the order of events with equal starts
    // repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

bool CalendarStore::isReadable() const {
    // One readable source is enough; an empty source list gives false.
    return std::any_of(sources_.begin(), sources_.end(),
                       [](const auto& source) { return ::access(source.c_str(), R_OK) == 0; });
}

std::vector<CalendarStore::Event> CalendarStore::events(TimePoint from, TimePoint to) const {
    using namespace std::chrono;
    // Start rounded down and end rounded up, so that no overlap is lost to a fraction: with an end
    // of 20.2 s, an event starting at 20 passes the test start < 21 but would fail start < 20.
    const Seconds fromSeconds = floor<seconds>(from).time_since_epoch().count();
    const Seconds toSeconds = ceil<seconds>(to).time_since_epoch().count();
    std::vector<Event> events;
    for (const auto& file : files()) {
        ICalComponent calendar = readICalendarFile(file);
        if (!calendar) continue;
        std::string name = file.stem().string();
        // The loop does not stop at a match, so the last X-WR-CALNAME wins over earlier ones and
        // the file name.
        for (icalproperty* p = icalcomponent_get_first_property(calendar.get(), ICAL_X_PROPERTY); p;
             p = icalcomponent_get_next_property(calendar.get(), ICAL_X_PROPERTY))
            if (text(icalproperty_get_x_name(p)) == "X-WR-CALNAME") name = text(icalproperty_get_x(p));
        for (icalcomponent* component = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT);
             component; component = icalcomponent_get_next_component(calendar.get(), ICAL_VEVENT_COMPONENT)) {
            // Expanded before any text is copied, so events outside the range cost no string work.
            const Occurrences occurrences(component, fromSeconds, toSeconds);
            const auto spans = occurrences.spans();
            if (spans.empty()) continue;
            Event shared;
            shared.uid = text(icalcomponent_get_uid(component));
            shared.title = text(icalcomponent_get_summary(component));
            shared.location = text(icalcomponent_get_location(component));
            shared.notes = text(icalcomponent_get_description(component));
            if (icalproperty* url = icalcomponent_get_first_property(component, ICAL_URL_PROPERTY))
                shared.url = text(icalproperty_get_url(url));
            for (icalproperty* attendee = icalcomponent_get_first_property(component, ICAL_ATTENDEE_PROPERTY);
                 attendee; attendee = icalcomponent_get_next_property(component, ICAL_ATTENDEE_PROPERTY)) {
                Attendee person;
                person.address = text(icalproperty_get_attendee(attendee));
                if (icalparameter* cn = icalproperty_get_first_parameter(attendee, ICAL_CN_PARAMETER))
                    person.name = text(icalparameter_get_cn(cn));
                shared.attendees.push_back(std::move(person));
            }
            shared.isAllDay = occurrences.isAllDay();
            shared.calendar = name;
            for (const auto& [startSeconds, endSeconds] : spans) {
                const auto start = timePoint(startSeconds);
                if (!start) continue;
                Event event = shared;
                event.start = *start;
                event.end = timePoint(endSeconds).value_or(endSeconds > startSeconds ? TimePoint::max() : *start);
                // Built from the start in seconds, so it stays the same whatever range is asked
                // for: UID a1 at 1704067200 gives a1@1704067200. Moving the event changes it.
                event.id = event.uid + "@" + std::to_string(startSeconds);
                events.push_back(std::move(event));
            }
        }
    }
    // Stable, so events with equal starts keep the order of the files, then of the components
    // within a file.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
    return events;
}

} // namespace platform
