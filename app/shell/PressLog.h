#pragma once

#include <string>
#include <string_view>

namespace parlora {

// One line in the log for each press a person makes on a road to the recording (the window, the
// tray panel, a hot key, the floating panel): "Press: <road>, <what it offered>: <what it did>".
// A press that did nothing says why, so that a recording that ran on after a stop can be traced.
void logPress(std::string_view road, std::string_view offered, std::string_view did);

// "„<title>“" as a log line names a recording, cut to one short line.
std::string quotedTitle(const std::string& title);

} // namespace parlora
