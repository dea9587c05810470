#include "platform/calendar/ICalFile.h"

#include "platform/foundation/DiskSync.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/FolderSync.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/log/Log.h"

namespace platform {

namespace {

// Whether a component of the tree below `root` lies deeper than `limit` levels (the root is the
// first); looks at each component once, without recursion.
bool nestsDeeperThan(icalcomponent* root, std::size_t limit) {
    std::vector<std::pair<icalcomponent*, std::size_t>> open{{root, 1}};
    while (!open.empty()) {
        const auto [component, level] = open.back();
        open.pop_back();
        if (level > limit) return true;
        for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); child;
             child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
            open.emplace_back(child, level + 1);
    }
    return false;
}

// Frees the tree from its leaves up, each component once it has no child left: icalcomponent_free
// frees the children of one by a recursion per level.
void freeLeavesFirst(icalcomponent* root) {
    std::vector<icalcomponent*> path{root};
    while (!path.empty()) {
        icalcomponent* component = path.back();
        if (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT)) {
            path.push_back(child);
            continue;
        }
        path.pop_back();
        if (!path.empty()) icalcomponent_remove_component(path.back(), component);
        icalcomponent_free(component);
    }
}

// The calendar of `text`; `refused` tells whether it nests past the limit.
ICalComponent parsed(std::string_view text, bool& refused) {
    refused = false;
    const std::string copy(text); // the parser wants a terminated string
    // The parser itself keeps its open components in a list, not on the stack: any depth parses.
    icalcomponent* parsed = icalparser_parse_string(copy.c_str());
    if (!parsed) return nullptr;
    if (nestsDeeperThan(parsed, maximumComponentNesting)) {
        refused = true;
        freeLeavesFirst(parsed);
        return nullptr;
    }
    ICalComponent owned(parsed);
    if (icalcomponent_isa(parsed) == ICAL_VCALENDAR_COMPONENT) return owned;
    // Text with several top-level components comes back wrapped in an XROOT.
    for (icalcomponent* child = icalcomponent_get_first_component(parsed, ICAL_VCALENDAR_COMPONENT); child;
         child = icalcomponent_get_next_component(parsed, ICAL_VCALENDAR_COMPONENT)) {
        icalcomponent_remove_component(parsed, child);
        return ICalComponent(child);
    }
    return nullptr;
}

} // namespace

ICalComponent parseICalendar(std::string_view text) {
    bool refused = false;
    return parsed(text, refused);
}

ICalComponent readICalendarFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    bool refused = false;
    ICalComponent calendar = parsed(text.str(), refused);
    if (refused)
        Log::parlora("calendar file " + path.string() + " nests its components deeper than " +
                         std::to_string(maximumComponentNesting) + " levels: not read, and left as it is",
                     LogLevel::warning);
    return calendar;
}

std::string icalendarText(icalcomponent* component) {
    char* text = icalcomponent_as_ical_string_r(component);
    std::string result = text ? text : "";
    free(text);
    return result;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view data) {
    ReplaceSteps steps;
    steps.syncFile = [](int fd) { return syncToDisk(fd); };
    // A list made or grown is an entry of the folder: until that is on the disk, a power cut may take
    // a new list away, or bring back one without the reminders just added. A folder one may write
    // into but not read (mode 0300) cannot be opened: the list is in place all the same.
    steps.syncFolder = [](const std::filesystem::path& folder) {
        const std::error_code unsynced = syncFolder(folder);
        return unsynced == std::errc::permission_denied ? std::error_code() : unsynced;
    };
    // Readable by the calendar programs that read the folder, as the lists always were.
    replaceFile(path, data, 0644, steps);
}

} // namespace platform
