/*
 * Keeps reminder lists as iCalendar files, going back to the disk for each request. Reading goes
 * through readICalendarFile into a libical tree; createList builds such a tree and add extends
 * one, and both hand it to write, which replaces the file as a whole. A title is stored twice, as
 * readable text and as hexadecimal, and listTitle prefers the second. The object holds just the
 * folder path, so a List is a path and a title that the caller passes back in.
 */
#include "platform/calendar/ReminderStore.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "platform/calendar/ICalFile.h"
#include "platform/foundation/TemporaryFiles.h"
#include "platform/foundation/UUID.h"

namespace platform {

namespace {

// The title other programs show; the parser drops spaces at its end, so the exact title is kept
// beside it in hexadecimal.
constexpr const char* listTitleProperty = "X-WR-CALNAME";
constexpr const char* exactTitleProperty = "X-PARLORA-TITLE-HEX";

// Two lowercase digits per byte, high half first: "J" is 0x4a and becomes "4a".
std::string toHex(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, because a UTF-8 byte such as 0xc3 would be negative in a signed char and index
    // before the digits.
    for (const unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Undoes toHex: "4a" gives 4 * 16 + 10 = 74, "J". An odd length or a character outside 0-9 and a-f
// makes the result absent, capitals included, and listTitle then falls back to the readable title.
std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]), low = value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        text += static_cast<char>(high * 16 + low);
    }
    return text;
}

// The value of the first X- property with exactly this name. libical keeps these properties under
// one kind, so the name has to be compared here. A property without a value gives an empty text,
// which differs from an absent one.
std::optional<std::string> xProperty(icalcomponent* calendar, std::string_view wanted) {
    for (icalproperty* p = icalcomponent_get_first_property(calendar, ICAL_X_PROPERTY); p;
         p = icalcomponent_get_next_property(calendar, ICAL_X_PROPERTY)) {
        const char* name = icalproperty_get_x_name(p);
        if (name && std::string_view(name) == wanted) {
            const char* value = icalproperty_get_x(p);
            return std::string(value ? value : "");
        }
    }
    return std::nullopt;
}

// Absent when the calendar has neither title property; lists() then leaves the file out.
std::optional<std::string> listTitle(icalcomponent* calendar) {
    if (auto hex = xProperty(calendar, exactTitleProperty))
        if (auto exact = fromHex(*hex)) return exact;
    return xProperty(calendar, listTitleProperty);
}

// The calendar takes over the property and frees it with itself, so it is not freed here.
void addXProperty(icalcomponent* calendar, const char* name, const std::string& value) {
    icalproperty* property = icalproperty_new_x(value.c_str());
    icalproperty_set_x_name(property, name);
    icalcomponent_add_property(calendar, property);
}

// Turns a failed replace into the store's own Error, which carries just the system's reason and
// not the path.
void write(const std::filesystem::path& file, icalcomponent* calendar) {
    try {
        writeFileAtomically(file, icalendarText(calendar));
    } catch (const std::system_error& error) {
        throw ReminderStore::Error(error.code().message());
    }
}

// The writer's process id of an earlier list write's temporary, "<list>.ics.tmp-<process id>"; 0 for
// any other name.
pid_t earlierWriterOf(std::string_view name) {
    constexpr std::string_view mark = ".ics.tmp-";
    const auto at = name.rfind(mark);
    // A name that starts with the mark has no list name before it and is not taken for a
    // temporary.
    if (at == std::string_view::npos || at == 0) return 0;
    const std::string_view digits = name.substr(at + mark.size());
    // Nine digits reach 999999999 at most, which fits a 32-bit pid_t, so the sum below cannot
    // overflow.
    if (digits.empty() || digits.size() > 9) return 0;
    pid_t pid = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

} // namespace

ReminderStore::ReminderStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::vector<ReminderStore::List> ReminderStore::lists() const {
    std::vector<List> found;
    std::error_code error;
    // With the error code, a folder that does not exist yet gives an empty result instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        if (entry.path().extension() != ".ics") continue;
        ICalComponent calendar = readICalendarFile(entry.path());
        if (!calendar) continue;
        if (auto title = listTitle(calendar.get())) found.push_back({entry.path(), *title});
    }
    // Directory iteration has no defined order; sorting gives callers the same order each time.
    std::sort(found.begin(), found.end(), [](const List& a, const List& b) { return a.file < b.file; });
    return found;
}

// Works in two passes: the shared sweep for temporaries with the program's mark, then a walk
// through the folder for the earlier naming scheme. The result adds up both.
int ReminderStore::removeLeftovers() const {
    int removed = tempfiles::removeStaleTemporaries(folder_, tempfiles::Patterns::ownMarkOnly);
    std::error_code error;
    for (std::filesystem::directory_iterator entries(folder_, error), end; !error && entries != end;
         entries.increment(error)) {
        // Separate from the loop's error, so that a failed check of one entry skips that entry and
        // does not end the walk.
        std::error_code notFile;
        // is_regular_file follows links, so a link to a file has to be ruled out on its own.
        if (!entries->is_regular_file(notFile) || entries->is_symlink(notFile)) continue;
        const pid_t writer = earlierWriterOf(entries->path().filename().string());
        // The order matters: a 0 from earlierWriterOf stops here before any process is looked up,
        // and a file is removed only once its writer is gone. It counts only if remove really
        // deleted it.
        if (writer > 0 && tempfiles::writerGone(writer, entries->path()) && std::filesystem::remove(entries->path(), notFile))
            ++removed;
    }
    return removed;
}

ReminderStore::List ReminderStore::createList(const std::string& title) {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) throw Error(error.message());
    // Titles may hold any character; the file is named by a fresh identifier.
    const std::filesystem::path file = folder_ / (UUID::random().uuidString() + ".ics");
    ICalComponent calendar(icalcomponent_vanew(ICAL_VCALENDAR_COMPONENT, icalproperty_new_version("2.0"),
                                               icalproperty_new_prodid("-//Parlora//Reminders//DE"), nullptr));
    addXProperty(calendar.get(), listTitleProperty, title);
    // Written beside the readable title so that listTitle gets back every byte, spaces at the end
    // included.
    addXProperty(calendar.get(), exactTitleProperty, toHex(title));
    write(file, calendar.get());
    return {file, title};
}

// Reads the whole calendar, appends to it in memory and writes it back, so what another writer
// saved between the read and the write is lost.
void ReminderStore::add(const List& list, const std::vector<Reminder>& reminders) {
    ICalComponent calendar = readICalendarFile(list.file);
    if (!calendar) throw Error("the list \"" + list.title + "\" cannot be read");
    // Taken once, so all reminders of one call share the same time stamp.
    const icaltimetype now = icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
    for (const Reminder& reminder : reminders) {
        icalcomponent* todo = icalcomponent_new_vtodo();
        icalcomponent_add_property(todo, icalproperty_new_uid(UUID::random().uuidString().c_str()));
        icalcomponent_add_property(todo, icalproperty_new_dtstamp(now));
        icalcomponent_add_property(todo, icalproperty_new_summary(reminder.title.c_str()));
        if (!reminder.notes.empty())
            icalcomponent_add_property(todo, icalproperty_new_description(reminder.notes.c_str()));
        icalcomponent_add_property(todo, icalproperty_new_status(ICAL_STATUS_NEEDSACTION));
        icalcomponent_add_component(calendar.get(), todo);
    }
    // One write after the loop: either all the reminders reach the file or none does.
    write(list.file, calendar.get());
}

std::vector<ReminderStore::Reminder> ReminderStore::reminders(const List& list) const {
    std::vector<Reminder> found;
    ICalComponent calendar = readICalendarFile(list.file);
    // An unreadable file looks like an empty list here, whereas add() throws for it.
    if (!calendar) return found;
    for (icalcomponent* todo = icalcomponent_get_first_component(calendar.get(), ICAL_VTODO_COMPONENT); todo;
         todo = icalcomponent_get_next_component(calendar.get(), ICAL_VTODO_COMPONENT)) {
        // libical returns null for a missing property; such a field becomes an empty text below.
        const char* summary = icalcomponent_get_summary(todo);
        const char* description = icalcomponent_get_description(todo);
        found.push_back({summary ? summary : "", description ? description : ""});
    }
    return found;
}

} // namespace platform
