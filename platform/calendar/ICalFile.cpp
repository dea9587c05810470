#include "platform/calendar/ICalFile.h"

#include "platform/foundation/DiskSync.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

ICalComponent parseICalendar(std::string_view text) {
    const std::string copy(text); // the parser wants a terminated string
    icalcomponent* parsed = icalparser_parse_string(copy.c_str());
    if (!parsed) return nullptr;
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

ICalComponent readICalendarFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    return parseICalendar(text.str());
}

std::string icalendarText(icalcomponent* component) {
    char* text = icalcomponent_as_ical_string_r(component);
    std::string result = text ? text : "";
    free(text);
    return result;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::system_error(error, std::generic_category(), "cannot write " + temporary.string());
        }
        done += static_cast<std::size_t>(n);
    }
    const int synced = platform::syncToDisk(fd);
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        const int error = synced != 0 ? synced : closed;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write " + temporary.string());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "cannot replace " + path.string());
    }
}

} // namespace platform
