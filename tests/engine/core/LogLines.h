#pragma once

#include "engine/support/Logging.h"

#include <string>
#include <vector>

namespace testsupport {

// Collects the engine logger's lines at a level for the lifetime of the object, then restores
// the quiet default.
class LogLines {
public:
    explicit LogLines(vantor::Logging::LogLevel level = vantor::Logging::LogLevel::debug) {
        vantor::Logging::shared().setLogLevel(level);
        vantor::Logging::shared().setLoggingCallback([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogLines() {
        vantor::Logging::shared().setLoggingCallback(nullptr);
        vantor::Logging::shared().setLogLevel(vantor::Logging::LogLevel::none);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines;
};

} // namespace testsupport
