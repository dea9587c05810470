#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Severity of a log line, ordered from the least to the most severe. Each maps onto one
// syslog priority (notice = the "default" type of other platforms' unified logs).
enum class LogLevel : std::uint8_t { debug, info, notice, warning, error, fault };

// "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
std::string_view toString(LogLevel level);

// Where a line went.
enum class LogTarget : std::uint8_t { systemLog, standardError };

// One line as it was handed to a target; what capture hooks receive.
struct LogRecord {
    LogTarget target = LogTarget::systemLog;
    LogLevel level = LogLevel::info;
    std::string subsystem; // empty for the recorder's own lines
    std::string category;  // empty for the recorder's own lines
    std::string message;   // for standardError: the complete text written, line feed included
};

// The process-wide log: the system log (syslog, ident "parlora") plus standard error.
// Thread rule: every function may be called from any thread at any time.
class Log {
public:
    // The recorder's own lines: "[Parlora] " + message, to the system log at `level` and to
    // standard error (one line). A message that already carries the prefix is not prefixed twice.
    static void parlora(std::string_view message, LogLevel level = LogLevel::notice);

    // One record on the system log, when `level` is enabled (below); never to standard error.
    // Loggers built on top of this (engine, toolkit) decide themselves what else goes to stderr.
    static void toSystemLog(LogLevel level, std::string_view subsystem, std::string_view category,
                            std::string_view message);

    // Writes `text` to standard error in one block (looping over partial writes).
    // Returns false when the write failed.
    static bool toStandardError(std::string_view text);

    // Whether records of `level` reach the system log: level >= minimum system-log level.
    static bool isEnabled(LogLevel level);
    // Default: info (debug records are dropped unless asked for).
    static void setMinimumLevel(LogLevel minimum);
    static LogLevel minimumLevel();

    // Hooks see every record as it is emitted (records of disabled levels are not emitted, so
    // not seen), on the emitting thread. While a hook added with `passThrough` false is
    // installed, records reach no real target (tests stay quiet).
    using Hook = std::function<void(const LogRecord&)>;
    static std::uint64_t addHook(Hook hook, bool passThrough = true);
    static void removeHook(std::uint64_t id);
};

} // namespace platform
