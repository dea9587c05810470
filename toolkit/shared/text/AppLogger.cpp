/*
 * Sends a message down two independent paths. log() maps the level to a record type, asks the
 * current sink whether that type is on and hands the message over; then, from warning upwards, a
 * timestamped line is built and written straight to the standard error descriptor. The second path
 * runs even when the first is switched off or throws. The state shared between loggers here is the
 * default subsystem, a mutex-guarded string that the one-argument constructor copies, so a later
 * change reaches only loggers built afterwards.
 */
#include "toolkit/shared/text/AppLogger.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace sonexa {

namespace {

// A function-local static is built on first use, so a logger constructed during another file's
// static initialization still finds a live mutex.
std::mutex& defaultSubsystemMutex() {
    static std::mutex m;
    return m;
}

std::string& defaultSubsystemSlot() {
    static std::string value = "com.tidewell";
    return value;
}

std::string localTimeText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps only the part below one second: 1700000000123 ms gives 123, printed as
    // ".123".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // localtime_r fills the caller's own struct; localtime would share one static result between
    // threads.
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

} // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
    // The bounds mirror the first and last enumerators: 5 gives fault, 6 gives nothing. A new
    // level must move the upper bound too.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

const char* AppLogger::label(Level level) {
    switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
    }
    return "";
}

OSLogType AppLogger::logType(Level level) {
    switch (level) {
    case Level::debug: return OSLogType::debug;
    case Level::info: return OSLogType::info;
    case Level::notice: return OSLogType::defaultType;
    // OSLogType has no warning type, so warnings are recorded as errors there; only the standard
    // error label tells them apart.
    case Level::warning:
    case Level::error: return OSLogType::error;
    case Level::fault: return OSLogType::fault;
    }
    return OSLogType::defaultType;
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

// osLogger_ is declared first in the class, so it copies both strings before they are moved into
// the fields. Declaring it after them would hand it moved-from strings.
AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(subsystem, category), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(defaultSubsystemMutex());
    return defaultSubsystemSlot();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(defaultSubsystemMutex());
    defaultSubsystemSlot() = std::move(subsystem);
}

void AppLogger::log(Level level, const std::string& message) const noexcept {
    try {
        const OSLogType type = logType(level);
        if (osLogger_.isEnabled(type)) osLogger_.log(type, message);
    } catch (...) {
        // Logging never fails towards the caller.
    }
    // Compares by enumerator order, so the levels must stay sorted by severity.
    if (level >= Level::warning) writeToStandardError(level, category_, message);
}

std::string AppLogger::standardErrorLine(Level level, const std::string& category, const std::string& message,
                                         const std::string& timeText) {
    std::string line;
    // The fixed parts need at most 35 bytes (12 for the time, 6 for NOTICE, 17 for brackets,
    // prefix and line feed), so 40 avoids a second allocation.
    line.reserve(message.size() + category.size() + 40);
    line += "[";
    line += timeText;
    line += "] [";
    line += label(level);
    line += "] [Sonexa.";
    line += category;
    line += "] ";
    line += message;
    line += "\n";
    return line;
}

void AppLogger::writeToStandardError(Level level, const std::string& category, const std::string& message) noexcept {
    try {
        const std::string line = standardErrorLine(level, category, message, localTimeText());
        size_t written = 0;
        // write may accept only part of the line: if 60 of 100 bytes go out, the next call starts
        // at offset 60 with 40 left.
        while (written < line.size()) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Reported on standard output because standard error is what just failed; the rest
                // of the line is dropped.
                std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
                return;
            }
            written += static_cast<size_t>(n);
        }
    } catch (...) {
    }
}

} // namespace sonexa
