#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/Log.h"

namespace testsupport {

// The program's own log lines (the system log's), as they are written while the object lives; they
// still reach the log. Safe from any thread.
class SystemLogLines {
public:
    SystemLogLines() {
        hook_ = platform::Log::addHook([this](const platform::LogRecord& record) {
            if (record.target != platform::LogTarget::systemLog) return;
            std::lock_guard lock(mutex_);
            lines_.push_back(record.message);
        }, false);
    }
    ~SystemLogLines() { platform::Log::removeHook(hook_); }
    SystemLogLines(const SystemLogLines&) = delete;
    SystemLogLines& operator=(const SystemLogLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const { return countHolding(text) > 0; }
    int countHolding(const std::string& text) const {
        int count = 0;
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos) ++count;
        return count;
    }
    // The lines holding `text`, in order, each from `text` on (without the "[Parlora] " before it).
    std::vector<std::string> holding(const std::string& text) const {
        std::vector<std::string> found;
        for (const std::string& line : lines())
            if (const auto at = line.find(text); at != std::string::npos) found.push_back(line.substr(at));
        return found;
    }

    // Positions of the first lines holding each of `texts`; -1 for a missing one.
    std::vector<int> positions(const std::vector<std::string>& texts) const {
        const auto all = lines();
        std::vector<int> at;
        for (const auto& text : texts) {
            int found = -1;
            for (int i = 0; i < int(all.size()) && found < 0; ++i)
                if (all[i].find(text) != std::string::npos) found = i;
            at.push_back(found);
        }
        return at;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::uint64_t hook_ = 0;
};

} // namespace testsupport
