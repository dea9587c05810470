/*
 * Finds leftover "ollama runner" processes by walking a /proc-style tree and ends them with
 * SIGKILL. A timed sweep runs on the shared pool: the process table is read into plain
 * ProcessEntry values, a pure selection step picks the orphans, and the sweep signals them.
 * Reading and selecting are static and take their input as parameters, so both work on a made-up
 * tree or list. Only the timer is shared mutable state, and its mutex is not held during a sweep.
 */
#include "app/services/llm/OllamaZombieSweeper.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/dispatch/ConcurrentPool.h"
#include "platform/log/Log.h"

namespace parlora {

namespace {

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Linux appends " (deleted)" to the exe link once the program file was replaced or removed, as
// after an update: "/usr/bin/ollama (deleted)" still gives "ollama".
std::string fileName(std::string path) {
    const std::string deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return std::filesystem::path(path).filename().string();
}

} // namespace

std::optional<ProcessEntry> OllamaZombieSweeper::readProcess(const std::filesystem::path& dir, pid_t pid) {
    ProcessEntry entry;
    entry.pid = pid;
    // The name in "stat" may hold spaces and parentheses: the fields after it follow the last ")".
    std::string stat = readWhole(dir / "stat");
    // For "42 (a) b) S 7 ..." the last ")" leaves " S 7 ...", so the state is "S" and the parent
    // is 7; the first ")" would shift the fields.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(fields >> state >> ppid)) return std::nullopt;
    entry.ppid = static_cast<pid_t>(ppid);

    std::istringstream status(readWhole(dir / "status"));
    bool haveUid = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            // The first number on the "Uid:" line is the real user id, the same kind getuid()
            // returns.
            std::istringstream uidFields(line.substr(4));
            long uid = -1;
            haveUid = static_cast<bool>(uidFields >> uid);
            entry.uid = static_cast<uid_t>(uid);
            break;
        }
    }
    if (!haveUid) return std::nullopt;

    std::string cmdline = readWhole(dir / "cmdline");
    // Each argument ends in a NUL: "ollama\0runner\0" is 14 bytes, cut at 0 and 7, and the loop
    // ends at 14 without adding an empty last entry.
    for (size_t start = 0; start < cmdline.size();) {
        auto end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        entry.arguments.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    std::error_code ec;
    // An unreadable link is no failure: the path stays empty and isOllama() falls back to the
    // first argument.
    auto exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec) entry.executable = exe.string();
    return entry;
}

namespace {

bool isOllama(const ProcessEntry& p) {
    if (!p.executable.empty()) return fileName(p.executable) == "ollama";
    return !p.arguments.empty() && fileName(p.arguments.front()) == "ollama";
}

bool isRunner(const ProcessEntry& p) {
    // The search skips the program name; the empty check keeps the iterator from stepping past the
    // end of an empty list.
    return isOllama(p) && std::find(p.arguments.begin() + (p.arguments.empty() ? 0 : 1), p.arguments.end(),
                                    std::string("runner")) != p.arguments.end();
}

} // namespace

OllamaZombieSweeper::OllamaZombieSweeper() : OllamaZombieSweeper(Options{}) {}

OllamaZombieSweeper::OllamaZombieSweeper(Options options) : options_(std::move(options)) {}

void OllamaZombieSweeper::startSweeping() {
    std::lock_guard lock(timerMutex_);
    timer_ = platform::TimerScheduler::shared().every(options_.interval, platform::ConcurrentPool::shared(),
                                                      [this] { sweepOrphanRunners(); });
}

void OllamaZombieSweeper::stopSweeping() {
    std::lock_guard lock(timerMutex_);
    timer_.cancel();
}

bool OllamaZombieSweeper::isSweeping() const {
    std::lock_guard lock(timerMutex_);
    return timer_.isActive();
}

std::vector<ProcessEntry> OllamaZombieSweeper::readProcesses(const std::filesystem::path& procRoot) {
    std::vector<ProcessEntry> processes;
    std::error_code ec;
    // An error while opening or advancing ends the walk, and the entries read so far are kept.
    for (std::filesystem::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        // A process may end while it is read; it is then simply left out.
        if (auto entry = readProcess(it->path(), static_cast<pid_t>(std::stol(name)))) processes.push_back(*entry);
    }
    return processes;
}

std::vector<pid_t> OllamaZombieSweeper::selectOrphanRunners(const std::vector<ProcessEntry>& processes, uid_t uid) {
    std::vector<pid_t> selected;
    for (const auto& p : processes) {
        if (p.uid != uid || !isRunner(p)) continue;
        auto parent = std::find_if(processes.begin(), processes.end(), [&](const auto& q) { return q.pid == p.ppid; });
        // The parent must be in the same list and be a server, not another runner. A runner 200
        // with parent 100 ("ollama serve") is spared; once 100 is gone and the parent is 1, 200 is
        // selected.
        bool parentIsServer = parent != processes.end() && isOllama(*parent) && !isRunner(*parent);
        if (!parentIsServer) selected.push_back(p.pid);
    }
    return selected;
}

std::vector<pid_t> OllamaZombieSweeper::listProcesses() const {
    return selectOrphanRunners(readProcesses(options_.procRoot), options_.uid.value_or(getuid()));
}

std::vector<pid_t> OllamaZombieSweeper::sweepOrphanRunners() const {
    auto ids = listProcesses();
    if (ids.empty()) return ids;
    platform::Log::parlora("OllamaZombieSweeper: killing " + std::to_string(ids.size()) + " orphan runner(s)");
    for (pid_t pid : ids) ::kill(pid, SIGKILL);
    return ids;
}

} // namespace parlora
