#include "platform/calendar/ICalFile.h"

#include "platform/foundation/DiskSync.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/TemporaryFiles.h"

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
    // The program's own mark and a writer's hold, as its other files are written: the start's sweep
    // takes what a killed writer left, and never what one still writes.
    std::string temporary = tempfiles::temporaryTemplate(path);
    const int fd = tempfiles::createHeldTemporary(temporary);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write beside " + path.string());
    // Held until it has its name, past the close that says whether it was written whole.
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const auto fail = [&](int error, const std::string& what) {
        ::unlink(temporary.c_str());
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
