/*
 * Walks /proc and compares the link behind each descriptor with `target` as text, so the path must
 * be spelled as the kernel reports it: absolute, symlinks resolved.
 */
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// The processes that hold `target` open, by their descriptors (from /proc), but for `except`.
inline std::vector<pid_t> holdersOf(const std::filesystem::path& target, pid_t except = 0) {
    namespace fs = std::filesystem;
    std::vector<pid_t> holders;
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string name = process->path().filename();
        // The digit test comes first: std::stoi would throw on names such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == except) continue;
        // A process that ends meanwhile or denies access is skipped without ending the outer walk.
        std::error_code unreadable;
        for (fs::directory_iterator fd(process->path() / "fd", unreadable); !unreadable && fd != end; fd.increment(unreadable)) {
            std::error_code gone;
            if (fs::read_symlink(fd->path(), gone) == target) {
                holders.push_back(std::stoi(name));
                // One match is enough, so a process is listed once.
                break;
            }
        }
    }
    return holders;
}

} // namespace testsupport
