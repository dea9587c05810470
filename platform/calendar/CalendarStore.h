#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Events of iCalendar files: every `.ics` in the given folders and the given files, recurring events
// expanded (RRULE, RDATE, EXDATE, time zones of the file's VTIMEZONE) within a time range.
// The expansion is bounded whatever a file holds: a rule without COUNT starts next to the range
// (an event repeating every second since years costs as much as one starting today), a rule with
// COUNT is followed for at most `maxRuleSteps` occurrences, and one event gives at most
// `maxOccurrencesPerEvent` occurrences in a range (its earliest). Instants outside the clock's range
// (system_clock, about 1678 to 2262) are refused: such an occurrence is left out, and an end beyond the
// clock's last instant is read as that instant, so an event that runs "until 9999" still shows.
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

    static constexpr std::size_t maxOccurrencesPerEvent = 500;
    static constexpr std::size_t maxRuleSteps = 20000;

    explicit CalendarStore(std::vector<std::filesystem::path> sources);

    // Whether any source can be read.
    bool isReadable() const;
    // The events that overlap [from, to), ordered by start.
    std::vector<Event> events(TimePoint from, TimePoint to) const;

    // The instant `seconds` after 1970, or nothing outside the clock's range.
    static std::optional<TimePoint> timePoint(std::int64_t seconds);

private:
    std::vector<std::filesystem::path> files() const;
    std::vector<std::filesystem::path> sources_;
};

} // namespace platform
