/*
 * Redirects the shared logger into an in-memory list for as long as the object lives, so a test
 * can read or count the lines its own calls produced. The callback appends and the readers copy or
 * scan under one mutex, which lets lines arrive from other threads. Create it before the calls
 * whose output matters, since earlier lines are not collected.
 */
#pragma once

#include "engine/support/Logging.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Collects the engine's log lines at debug level for one test; restores the logger afterwards.
class LogCapture {
public:
    LogCapture() {
        previousLevel_ = vantor::Logging::shared().logLevel();
        vantor::Logging::shared().setLogLevel(vantor::Logging::LogLevel::debug);
        vantor::Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() {
        // The callback holds `this`, so it is detached before the list and the mutex are
        // destroyed.
        vantor::Logging::shared().setLoggingCallback(nullptr);
        vantor::Logging::shared().setLogLevel(previousLevel_);
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that contain `text`.
    std::size_t count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return std::size_t(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    vantor::Logging::LogLevel previousLevel_;
};

} // namespace testsupport
