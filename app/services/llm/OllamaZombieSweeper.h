#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/dispatch/TimerScheduler.h"

namespace parlora {

// One process as read from /proc.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    uid_t uid = 0;
    std::string executable;             // the program file's path (empty when it cannot be read)
    std::vector<std::string> arguments; // the command line, program name first
};

// Finds model runners of the local language-model server whose server has gone away (after a
// crash or a kill) and kills them, so they do not keep their memory. A runner is a process of this
// user whose program is "ollama" and that has a "runner" argument; it is orphaned when its parent
// is not an "ollama" process any more (orphans go to process 1 or, on systemd desktops, to the
// user's service manager). Other users' processes and other programs are never touched.
// Thread rule: sweepOrphanRunners() and listProcesses() may run on any thread; start and stop on one.
class OllamaZombieSweeper {
public:
    struct Options {
        std::filesystem::path procRoot = "/proc";
        std::optional<uid_t> uid; // whose processes; none means this process's user
        std::chrono::milliseconds interval{std::chrono::seconds(60)};
    };

    OllamaZombieSweeper();
    explicit OllamaZombieSweeper(Options options);

    // Sweeps every interval (the first after one interval) on the shared worker pool, replacing an
    // earlier timer.
    void startSweeping();
    // The shut-down's end of the timer.
    void stopSweeping();
    bool isSweeping() const;

    // Kills the orphaned runners; logs one line when it kills any. Returns the ids it signalled.
    std::vector<pid_t> sweepOrphanRunners() const;
    // The ids of the orphaned runners; any failure to read the process table gives none.
    std::vector<pid_t> listProcesses() const;

    static std::vector<ProcessEntry> readProcesses(const std::filesystem::path& procRoot);
    // One process of the table (the folder `dir` of process `pid`); none when it ended meanwhile.
    static std::optional<ProcessEntry> readProcess(const std::filesystem::path& dir, pid_t pid);
    static std::vector<pid_t> selectOrphanRunners(const std::vector<ProcessEntry>& processes, uid_t uid);

private:
    Options options_;
    mutable std::mutex timerMutex_;
    platform::Timer timer_;
};

} // namespace parlora
