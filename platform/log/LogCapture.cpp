/*
 * Keeps a copy of each log record emitted during the object's lifetime by installing a hook that
 * appends to a mutex-guarded list. The queries take the same mutex and return copies or a plain
 * answer, so results stay valid while other threads go on logging.
 */
#include "platform/log/LogCapture.h"

namespace platform {

LogCapture::LogCapture(bool passThrough) {
    hookId_ = Log::addHook(
        [this](const LogRecord& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        },
        passThrough);
}

// removeHook needs the hook lock exclusively, so it waits for running hooks to finish. After it
// returns, no callback can touch the members about to be destroyed.
LogCapture::~LogCapture() { Log::removeHook(hookId_); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::messages(LogTarget target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& record : records_)
        if (record.target == target)
            result.push_back(record.message);
    return result;
}

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_)
        if (record.message.find(text) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

} // namespace platform
