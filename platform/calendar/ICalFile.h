#pragma once

#include <cstddef>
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

// Deeper than any calendar nests its components (a calendar, an event, its alarm).
inline constexpr std::size_t maximumComponentNesting = 256;

// The text of one iCalendar file parsed; null when the text holds no calendar, or nests its
// components deeper than maximumComponentNesting. libical parses at any depth, but frees and writes
// a component by a recursion per level: a calendar nested a hundred thousand deep (a few megabytes)
// would overflow the stack once freed or written. Such a text is taken apart here a component at a
// time, before libical walks it.
ICalComponent parseICalendar(std::string_view text);
// A file read and parsed; null when it cannot be read or holds no calendar, or nests its components
// past the limit (which the log says, naming the file). The file stays as it is.
ICalComponent readICalendarFile(const std::filesystem::path& path);
// The component's text, as libical writes it.
std::string icalendarText(icalcomponent* component);
// Puts the file in place as the program's other saves are (platform::replaceFile), readable by all
// (0644): a reader sees the old or the new file, never a part, and after a power cut the new one once
// the call returned. Throws std::system_error when any step fails: the old file is then untouched,
// unless only the folder's sync after the rename failed. What a killed writer left is swept up as the
// program's other writes are.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data);

} // namespace platform
