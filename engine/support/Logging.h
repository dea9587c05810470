#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/LogItem.h"

namespace vantor {

// The one logger of the speech engine and its support module. Lines that pass the level go to
// the installed callback, or to the system log when none is installed.
// Thread rule: every operation may be called from any thread; the callback must be callable from
// any thread.
class Logging {
public:
    enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };
    // The system log's type of a line.
    enum class LogType { debug, info, error };
    using Callback = std::function<void(const std::string& line)>;

    static Logging& shared();

    LogLevel logLevel() const { return logLevel_.load(std::memory_order_relaxed); }
    void setLogLevel(LogLevel level) { logLevel_.store(level, std::memory_order_relaxed); }
    Callback loggingCallback() const;
    void setLoggingCallback(Callback callback);

    // The system log's subsystem and category of this process.
    const std::string& subsystem() const { return subsystem_; }
    static constexpr std::string_view category = "Vantor";

    // Level-tested lines on the shared logger.
    static void debug(std::initializer_list<LogItem> items, std::string_view separator = " ");
    static void info(std::initializer_list<LogItem> items, std::string_view separator = " ");
    static void error(std::initializer_list<LogItem> items, std::string_view separator = " ");
    // Builds and emits a line with no level test.
    static void log(std::initializer_list<LogItem> items, std::string_view separator, LogType type);

    // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of the duration in ms, the runs, the ms per
    // run (0 without runs) and the duration's share of the total.
    static std::string formatTimingLine(double durationSeconds, double runs, double totalMilliseconds);
    // label + " - Memory usage: " + resident mebibytes + " MB", at debug level.
    static void logMemoryUsage(std::string_view label);
    // The process's resident memory in mebibytes (remainder dropped); 0 when the system does not tell.
    static std::uint64_t currentMemoryUsage();

    // The level with this raw value (1 to 4); absent for any other.
    static std::optional<LogLevel> logLevelFromRawValue(int rawValue);

private:
    Logging();
    bool admits(LogLevel lineLevel) const { return logLevel() <= lineLevel; }
    void write(std::string line, LogType type);

    std::atomic<LogLevel> logLevel_{LogLevel::none};
    mutable std::mutex callbackMutex_;
    Callback loggingCallback_;
    std::string subsystem_;
};

std::string toString(Logging::LogLevel level);

} // namespace vantor
