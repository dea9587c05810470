#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The ids of this process's threads now, sorted (from /proc/self/task).
inline std::vector<long> threadIds() {
    std::vector<long> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.push_back(std::stol(entry.path().filename().string()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The threads that run now and did not at `before` (a pool's idle thread that ended meanwhile is no
// new thread, so this holds on a process whose other threads come and go).
inline std::vector<long> threadsStartedSince(const std::vector<long>& before) {
    const std::vector<long> now = threadIds();
    std::vector<long> started;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(started));
    return started;
}

} // namespace testsupport
