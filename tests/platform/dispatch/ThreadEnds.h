#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace testsupport {

// Tells which threads have ended for good: a thread that calls mark() counts once its
// thread-locals are destroyed, the last thing it does. A thread that was joined has ended before
// the join returned; one left running (detached) may end any time later.
class ThreadEnds {
public:
    // Counts the calling thread when it ends (once, however often it calls).
    void mark() {
        {
            std::lock_guard lock(mutex_);
            if (!marked_.insert(std::this_thread::get_id()).second) return;
        }
        endMark.counters.insert(&ended_);
    }
    int marked() const {
        std::lock_guard lock(mutex_);
        return int(marked_.size());
    }
    int ended() const { return ended_.load(); }
    bool allEnded() const { return ended() == marked(); }

private:
    struct EndMark {
        std::set<std::atomic<int>*> counters;
        ~EndMark() {
            for (auto* counter : counters) ++*counter;
        }
    };
    static inline thread_local EndMark endMark;

    mutable std::mutex mutex_;
    std::set<std::thread::id> marked_;
    std::atomic<int> ended_{0};
};

} // namespace testsupport
