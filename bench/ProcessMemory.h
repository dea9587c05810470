#pragma once
// The process's own memory figures, as the benchmarks report them: a kilobyte field of
// /proc/self/status ("VmRSS:", "VmHWM:"), and a new start for the kernel's high-water mark.

#include <fstream>
#include <string>

namespace benchsupport {

// 0 where the field is missing.
inline long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

// The high-water mark falls back to what is resident now.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

} // namespace benchsupport
