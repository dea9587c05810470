#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <libical/ical.h>

namespace platform {

// An iCalendar component owned by its handle; freed with the handle.
struct ICalComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ICalComponent = std::unique_ptr<icalcomponent, ICalComponentFree>;

// The text of one iCalendar file parsed; null when the text holds no calendar.
ICalComponent parseICalendar(std::string_view text);
// A file read and parsed; null when it cannot be read or holds no calendar.
ICalComponent readICalendarFile(const std::filesystem::path& path);
// The component's text, as libical writes it.
std::string icalendarText(icalcomponent* component);
// Writes beside the file and renames it into place, so a reader sees the old or the new file, never
// a part. Throws std::system_error when any step fails; the old file is then untouched. The
// temporary carries the program's mark and its writer's hold (platform/foundation/TemporaryFiles.h):
// what a killed writer left is swept up as the program's other writes are.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data);

} // namespace platform
