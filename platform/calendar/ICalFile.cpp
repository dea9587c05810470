#include "platform/calendar/ICalFile.h"

#include "platform/foundation/DiskSync.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/TemporaryFiles.h"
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
    // The program's own mark and a writer's hold, as its other files are written: the start's sweep
    // takes what a killed writer left, and never what one still writes.
    std::string temporary = tempfiles::temporaryTemplate(path);
    const int fd = tempfiles::createHeldTemporary(temporary);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write beside " + path.string());
    // Held until it has its name, past the close that says whether it was written whole.
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const auto fail = [&](int error, const std::string& what) {
        // Not while the disk helper may still sync it (the program's end cut it off): the next
        // start's sweep takes it.
        if (error != platform::syncCutOffByTheEnd) ::unlink(temporary.c_str());
        if (held >= 0) ::close(held);
        throw std::system_error(error, std::generic_category(), what);
    };
    // Readable by the calendar programs that read the folder, as the lists always were.
    if (::fchmod(fd, 0644) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, "cannot write " + temporary);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            fail(error, "cannot write " + temporary);
        }
        done += static_cast<std::size_t>(n);
    }
    const int synced = platform::syncToDisk(fd);
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) fail(synced != 0 ? synced : closed, "cannot write " + temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno, "cannot replace " + path.string());
    if (held >= 0) ::close(held);
}

} // namespace platform
