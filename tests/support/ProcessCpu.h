#pragma once

#include <ctime>
#include <fstream>
#include <string>

namespace testsupport {

// CPU time spent so far by every thread of this process, in seconds: what idle worker threads burn
// shows up here and not in wall time.
inline double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// A number field of /proc/self/status ("Threads:", "VmRSS:", "VmHWM:" in kilobytes); -1 where missing.
inline long processStatus(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

} // namespace testsupport
