#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Log.h"

namespace platform {

// Collects every log record while it lives (for tests and diagnostics). By default the
// captured records are not passed on to syslog and standard error.
// Thread rule: records may arrive from any thread; all members are safe to call concurrently.
class LogCapture {
public:
    explicit LogCapture(bool passThrough = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Messages of the records of one target, in arrival order.
    std::vector<std::string> messages(LogTarget target = LogTarget::systemLog) const;
    // Whether some record's message contains `text`.
    bool contains(std::string_view text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
    std::uint64_t hookId_ = 0;
};

} // namespace platform
