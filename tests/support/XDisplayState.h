#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Who has X display `number` at this moment, for a failure message: the pid its lock file names and
// whether that process still runs, whether the socket file is there, and which processes listen on
// the display's sockets (the abstract one, which clients try first, and the file) or hold
// connections on them. One line each, every process with its command line.
std::string xDisplayState(int number);

// Whether display `number` looks taken: its lock file names a running process, or a process listens
// on one of its sockets (a socket file nobody listens on is what a killed server leaves). Only a hint
// for choosing a number: the server's own bind decides.
bool xDisplayInUse(int number);

// A program's output file, each line indented: its first `head` lines (where a start went wrong) and
// its last `tail` lines (how it ended); says so where it is empty.
std::string outputExcerpt(const std::filesystem::path& file, int head = 40, int tail = 20);

// A process's command line ("1234 (Xvfb :92 …)"), or that it no longer runs.
std::string processName(long pid);

} // namespace testsupport
