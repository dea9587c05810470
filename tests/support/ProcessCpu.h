#pragma once

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

// CPU time spent so far by every thread of this process, in seconds: what idle worker threads burn
// shows up here and not in wall time.
inline double seconds(const timespec& time) {
    return static_cast<double>(time.tv_sec) + 1e-9 * static_cast<double>(time.tv_nsec);
}

inline double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return seconds(now);
}

// The folders of this process's threads under /proc/self/task; none where it cannot be read.
inline std::vector<std::filesystem::path> threadFolders() {
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) folders.push_back(task.path());
    return folders;
}

// CPU time spent so far by this process's threads of one name, and how many there are. Unlike the
// process's total it leaves out threads that earlier tests left behind.
struct NamedThreadsCpu {
    int threads = 0;
    double seconds = 0;
};
inline NamedThreadsCpu namedThreadsCpu(const std::string& name) {
    NamedThreadsCpu result;
    for (const auto& task : threadFolders()) {
        std::ifstream comm(task / "comm");
        std::string taskName;
        if (!std::getline(comm, taskName) || taskName != name) continue;
        // The kernel's per-thread scheduler clock, as pthread_getcpuclockid builds it from a thread id.
        const auto tid = static_cast<clockid_t>(std::stol(task.filename().string()));
        timespec used{};
        if (clock_gettime((~tid << 3) | 6, &used) != 0) continue; // ended meanwhile
        ++result.threads;
        result.seconds += seconds(used);
    }
    return result;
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
