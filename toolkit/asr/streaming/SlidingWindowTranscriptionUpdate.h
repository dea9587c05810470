#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/shared/ml/ASRResult.h"

namespace sonexa {

// One decoded window of the sliding-window recogniser. Token times are seconds from the stream's start.
struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    std::vector<std::int64_t> tokenIds;
    std::vector<TokenTiming> tokenTimings;

    std::vector<std::string> tokenTexts() const {
        std::vector<std::string> texts;
        for (const auto& timing : tokenTimings) texts.push_back(timing.token);
        return texts;
    }
};

// An unbounded stream of updates: the recogniser yields, one reader takes them in order.
// Thread rule: any thread; next() blocks its caller until an update or the end.
class SlidingWindowUpdateStream {
public:
    void yield(SlidingWindowTranscriptionUpdate update) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            updates_.push_back(std::move(update));
        }
        ready_.notify_all();
    }
    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        ready_.notify_all();
    }
    // The next update; none once the stream has finished and everything was taken, or after `timeout`.
    std::optional<SlidingWindowTranscriptionUpdate> next(std::chrono::milliseconds timeout = std::chrono::hours(24)) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return finished_ || !updates_.empty(); });
        if (updates_.empty()) return std::nullopt;
        auto update = std::move(updates_.front());
        updates_.pop_front();
        return update;
    }
    // Everything yielded and not yet taken, without waiting.
    std::vector<SlidingWindowTranscriptionUpdate> drain() {
        std::lock_guard lock(mutex_);
        std::vector<SlidingWindowTranscriptionUpdate> out(std::make_move_iterator(updates_.begin()),
                                                          std::make_move_iterator(updates_.end()));
        updates_.clear();
        return out;
    }
    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<SlidingWindowTranscriptionUpdate> updates_;
    bool finished_ = false;
};

} // namespace sonexa
