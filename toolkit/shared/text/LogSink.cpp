/*
 * Keeps the one process-wide sink and forwards each OSLogger call to it together with the handle's
 * subsystem and category. The sink sits in a mutex-guarded slot that starts out with the
 * system-log implementation. OSLogger does not hold on to a sink but looks it up on each call, so
 * handles created before a swap follow it.
 */
#include "toolkit/shared/text/LogSink.h"

#include <mutex>

#include "platform/log/Log.h"

namespace sonexa {

namespace {

// The default type becomes notice, which is also the answer for a value outside the enumerators.
platform::LogLevel platformLevel(OSLogType type) {
    switch (type) {
    case OSLogType::debug: return platform::LogLevel::debug;
    case OSLogType::info: return platform::LogLevel::info;
    case OSLogType::defaultType: return platform::LogLevel::notice;
    case OSLogType::error: return platform::LogLevel::error;
    case OSLogType::fault: return platform::LogLevel::fault;
    }
    return platform::LogLevel::notice;
}

// The system log of the platform layer stands in for the unified log.
class SystemLogSink final : public LogSink {
public:
    bool isEnabled(const std::string&, const std::string&, OSLogType type) override {
        return platform::Log::isEnabled(platformLevel(type));
    }
    void write(const std::string& subsystem, const std::string& category, OSLogType type,
              const std::string& message) override {
        platform::Log::toSystemLog(platformLevel(type), subsystem, category, message);
    }
};

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<LogSink>& sinkSlot() {
    static std::shared_ptr<LogSink> sink = std::make_shared<SystemLogSink>();
    return sink;
}

} // namespace

std::shared_ptr<LogSink> LogSink::current() {
    std::lock_guard lock(sinkMutex());
    // Returning a shared_ptr copy keeps the sink alive for the caller even if another thread
    // replaces it meanwhile, and lets the sink run outside the lock.
    return sinkSlot();
}

void LogSink::setCurrent(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex());
    // The slot is never left null, so callers of current() can dereference the result without a
    // check.
    sinkSlot() = sink ? std::move(sink) : std::make_shared<SystemLogSink>();
}

OSLogger::OSLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool OSLogger::isEnabled(OSLogType type) const {
    return LogSink::current()->isEnabled(subsystem_, category_, type);
}

// Does not test isEnabled itself; the caller is expected to ask first.
void OSLogger::log(OSLogType type, const std::string& message) const {
    LogSink::current()->write(subsystem_, category_, type, message);
}

} // namespace sonexa
