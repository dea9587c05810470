/*
 * Joins the items of a log call into one line and hands it to a single sink. The level-tested
 * calls ask the shared instance whether the line passes, then log builds the text and write picks
 * the installed callback or else the system log. The level is atomic and the callback has its own
 * mutex, so both can change while other threads log. The remaining functions format timing and
 * memory figures and convert levels.
 */
#include "engine/support/Logging.h"

#include "platform/log/Log.h"

#include <cstdio>
#include <fstream>

#include <unistd.h>

namespace vantor {

namespace {

std::string joined(std::initializer_list<LogItem> items, std::string_view separator) {
    std::string line;
    bool first = true;
    for (const auto& item : items) {
        if (!first) line += separator;
        line += item.text();
        first = false;
    }
    return line;
}

// A Linux process carries no application bundle identifier, so the module's own name is used.
std::string processSubsystem() {
    return "com.vantor.vantorcore";
}

} // namespace

Logging::Logging() : subsystem_(processSubsystem()) {}

Logging& Logging::shared() {
    static Logging instance;
    return instance;
}

// Returns a copy made under the lock, so write runs the callback with the mutex free and a
// callback may itself call setLoggingCallback without deadlock.
Logging::Callback Logging::loggingCallback() const {
    std::lock_guard<std::mutex> guard(callbackMutex_);
    return loggingCallback_;
}

void Logging::setLoggingCallback(Callback callback) {
    std::lock_guard<std::mutex> guard(callbackMutex_);
    loggingCallback_ = std::move(callback);
}

void Logging::debug(std::initializer_list<LogItem> items, std::string_view separator) {
    // Levels are ordered by number: at info (2) a debug line (1) is dropped because 2 <= 1 is
    // false, and at none (4) even errors (3) are.
    if (shared().admits(LogLevel::debug)) log(items, separator, LogType::debug);
}

void Logging::info(std::initializer_list<LogItem> items, std::string_view separator) {
    if (shared().admits(LogLevel::info)) log(items, separator, LogType::info);
}

void Logging::error(std::initializer_list<LogItem> items, std::string_view separator) {
    if (shared().admits(LogLevel::error)) log(items, separator, LogType::error);
}

void Logging::log(std::initializer_list<LogItem> items, std::string_view separator, LogType type) {
    shared().write(joined(items, separator), type);
}

void Logging::write(std::string line, LogType type) {
    if (Callback callback = loggingCallback()) {
        callback(line);
        return;
    }
    platform::LogLevel level = type == LogType::error  ? platform::LogLevel::error
                               : type == LogType::info ? platform::LogLevel::info
                                                       : platform::LogLevel::debug;
    platform::Log::toSystemLog(level, subsystem_, category, line);
}

std::string Logging::formatTimingLine(double durationSeconds, double runs, double totalMilliseconds) {
    // The duration comes in seconds and the total in milliseconds: 1.5 s over 30 runs of a 6000 ms
    // total gives 1500 ms, 50 ms/run and 25%.
    double timeMs = durationSeconds * 1000.0;
    double perRun = runs > 0 ? timeMs / runs : 0.0;
    double share = timeMs / totalMilliseconds * 100.0;
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", timeMs, runs, perRun,
                  share);
    return buffer;
}

std::uint64_t Logging::currentMemoryUsage() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t sizePages = 0, residentPages = 0;
    // The first two fields count pages, the second being resident memory; 51200 pages of 4096
    // bytes come out as 200.
    if (!(statm >> sizePages >> residentPages)) return 0;
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return 0;
    return residentPages * static_cast<std::uint64_t>(pageSize) / (1u << 20);
}

void Logging::logMemoryUsage(std::string_view label) {
    debug({std::string(label) + " - Memory usage: " + std::to_string(currentMemoryUsage()) + " MB"}, " ");
}

std::optional<Logging::LogLevel> Logging::logLevelFromRawValue(int rawValue) {
    // The test must precede the cast, which would accept any int without complaint.
    if (rawValue < 1 || rawValue > 4) return std::nullopt;
    return static_cast<LogLevel>(rawValue);
}

std::string toString(Logging::LogLevel level) {
    switch (level) {
    case Logging::LogLevel::debug: return "debug";
    case Logging::LogLevel::info: return "info";
    case Logging::LogLevel::error: return "error";
    case Logging::LogLevel::none: return "none";
    }
    return "none";
}

} // namespace vantor
