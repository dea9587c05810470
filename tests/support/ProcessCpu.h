#pragma once

#include <ctime>

namespace testsupport {

// CPU time spent so far by every thread of this process, in seconds: what idle worker threads burn
// shows up here and not in wall time.
inline double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

} // namespace testsupport
