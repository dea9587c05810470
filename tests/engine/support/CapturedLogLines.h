#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/support/Logging.h"

// Every line of the shared engine logger at debug level while it lives; restores silence after.
class CapturedLogLines {
public:
    CapturedLogLines() {
        vantor::Logging::shared().setLogLevel(vantor::Logging::LogLevel::debug);
        vantor::Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~CapturedLogLines() {
        vantor::Logging::shared().setLoggingCallback(nullptr);
        vantor::Logging::shared().setLogLevel(vantor::Logging::LogLevel::none);
    }
    CapturedLogLines(const CapturedLogLines&) = delete;
    CapturedLogLines& operator=(const CapturedLogLines&) = delete;

    bool contains(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The message of what the call throws, or "no failure".
inline std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}
