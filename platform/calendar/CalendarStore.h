#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Events of iCalendar files: every `.ics` in the given folders and the given files, recurring events
// expanded (RRULE, RDATE, EXDATE, time zones of the file's VTIMEZONE) within a time range.
// Thread rule: a plain value; any thread.
class CalendarStore {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    struct Attendee {
        std::string name;    // the CN parameter; empty when the file names none
        std::string address; // the property's value as written, such as "mailto:anna@example.org"
    };
    struct Event {
        std::string id; // UID plus start, since the occurrences of one event share their UID
        std::string uid;
        std::string title;
        std::string location;
        std::string notes;
        std::string url;
        TimePoint start;
        TimePoint end;
        bool isAllDay = false;
        std::vector<Attendee> attendees; // in the file's order
        std::string calendar; // the file's X-WR-CALNAME, else its file name
    };

    explicit CalendarStore(std::vector<std::filesystem::path> sources);

    // Whether any source can be read.
    bool isReadable() const;
    // The events that overlap [from, to), ordered by start.
    std::vector<Event> events(TimePoint from, TimePoint to) const;

private:
    std::vector<std::filesystem::path> files() const;
    std::vector<std::filesystem::path> sources_;
};

} // namespace platform
