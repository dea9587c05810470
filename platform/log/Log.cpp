/*
 * Sends log lines to syslog and standard error, showing each record to the installed hooks first.
 * Both targets build a LogRecord and pass it to notifyHooks, whose answer decides whether the real
 * write happens. The hooks, their next id and the silencing count live in one shared object behind
 * a reader-writer lock. The minimum level is a separate atomic that filters syslog alone, so
 * parlora still writes a debug line to standard error when syslog drops it.
 */
#include "platform/log/Log.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <syslog.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::string_view kParloraPrefix = "[Parlora] ";

struct HookEntry {
    Log::Hook hook;
    bool passThrough;
};

struct Hooks {
    std::shared_mutex mutex;
    std::map<std::uint64_t, HookEntry> entries;
    std::uint64_t nextId = 1;
    // Number of installed hooks with passThrough false. It must change together with entries, or
    // output would stay muted after the last such hook is gone.
    std::atomic<int> silencing{0};
};

// Built on first use, so a static initialiser elsewhere can already log or add a hook.
Hooks& hooks() {
    static Hooks instance;
    return instance;
}

std::atomic<LogLevel> minimumSystemLevel{LogLevel::info};

int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::warning: return LOG_WARNING;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

void openSystemLogOnce() {
    static std::once_flag once;
    // openlog may keep the ident pointer instead of copying the text, so it has to be a string
    // that lives as long as the process.
    std::call_once(once, [] { openlog("parlora", LOG_PID | LOG_NDELAY, LOG_USER); });
}

// Hands the record to the hooks; returns whether it should still reach the real target.
bool notifyHooks(const LogRecord& record) {
    auto& h = hooks();
    // Held while the hooks run, so emitting threads can run them concurrently, and a hook must not
    // call addHook or removeHook, which need this lock exclusively.
    std::shared_lock lock(h.mutex);
    for (const auto& [id, entry] : h.entries)
        entry.hook(record);
    return h.silencing.load() == 0;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A partial write leaves the rest for the next round: if 4 of 10 bytes went out, 6 remain.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

std::string_view toString(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::notice: return "NOTICE";
    case LogLevel::warning: return "WARN";
    case LogLevel::error: return "ERROR";
    case LogLevel::fault: return "FAULT";
    }
    return "NOTICE";
}

void Log::parlora(std::string_view message, LogLevel level) {
    std::string line;
    if (!message.starts_with(kParloraPrefix))
        line = kParloraPrefix;
    line += message;
    toSystemLog(level, {}, {}, line);
    // Added after the syslog call, so the line feed goes to standard error alone.
    line += '\n';
    toStandardError(line);
}

void Log::toSystemLog(LogLevel level, std::string_view subsystem, std::string_view category,
                      std::string_view message) {
    if (!isEnabled(level))
        return;
    LogRecord record{LogTarget::systemLog, level, std::string(subsystem), std::string(category),
                     std::string(message)};
    if (!notifyHooks(record))
        return;
    openSystemLogOnce();
    if (category.empty()) {
        // The explicit length is needed because a string_view may lack a terminating zero, and the
        // fixed format keeps percent signs in the message literal.
        syslog(syslogPriority(level), "%.*s", static_cast<int>(message.size()), message.data());
    } else {
        syslog(syslogPriority(level), "[%.*s:%.*s] %.*s", static_cast<int>(subsystem.size()),
               subsystem.data(), static_cast<int>(category.size()), category.data(),
               static_cast<int>(message.size()), message.data());
    }
}

bool Log::toStandardError(std::string_view text) {
    LogRecord record{LogTarget::standardError, LogLevel::notice, {}, {}, std::string(text)};
    // A silenced line counts as success, since no write failed.
    if (!notifyHooks(record))
        return true;
    return writeAll(STDERR_FILENO, text);
}

bool Log::isEnabled(LogLevel level) { return level >= minimumSystemLevel.load(); }

void Log::setMinimumLevel(LogLevel minimum) { minimumSystemLevel.store(minimum); }

LogLevel Log::minimumLevel() { return minimumSystemLevel.load(); }

std::uint64_t Log::addHook(Hook hook, bool passThrough) {
    auto& h = hooks();
    std::unique_lock lock(h.mutex);
    // Ids start at 1 and are not reused, so a stale id cannot remove a later hook.
    const auto id = h.nextId++;
    h.entries.emplace(id, HookEntry{std::move(hook), passThrough});
    if (!passThrough)
        ++h.silencing;
    return id;
}

void Log::removeHook(std::uint64_t id) {
    auto& h = hooks();
    std::unique_lock lock(h.mutex);
    auto it = h.entries.find(id);
    if (it == h.entries.end())
        return;
    if (!it->second.passThrough)
        --h.silencing;
    h.entries.erase(it);
}

} // namespace platform
