#pragma once

#include <memory>
#include <string>

namespace sonexa {

// The record types of the unified log the toolkit writes to.
enum class OSLogType { debug, info, defaultType, error, fault };

// Where the toolkit's log records go. The process has one current sink; tests swap in their own
// to see which records were emitted and to switch record types off.
// Thread rule: implementations are called from any thread at once.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool isEnabled(const std::string& subsystem, const std::string& category, OSLogType type) = 0;
    virtual void write(const std::string& subsystem, const std::string& category, OSLogType type,
                      const std::string& message) = 0;

    // The sink in use; initially the platform's system log.
    static std::shared_ptr<LogSink> current();
    // Replaces the sink; nullptr restores the system-log sink.
    static void setCurrent(std::shared_ptr<LogSink> sink);
};

// A handle on the unified log for one subsystem and category.
class OSLogger {
public:
    OSLogger(std::string subsystem, std::string category);
    bool isEnabled(OSLogType type) const;
    void log(OSLogType type, const std::string& message) const;
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

} // namespace sonexa
