#pragma once

#include <condition_variable>
#include <mutex>

namespace testsupport {

// Holds each thread that passes it until the test opens it, so the work behind it stays in flight for
// as long as the test needs. Counts the threads that came and those still held.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    int arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // Opens the gate when it ends, also after a failed assertion: nothing stays held behind it then,
    // and the services that wait for their workers can end.
    class OpenOnExit {
    public:
        explicit OpenOnExit(Gate& gate) : gate_(gate) {}
        ~OpenOnExit() { gate_.open(); }
        OpenOnExit(const OpenOnExit&) = delete;
        OpenOnExit& operator=(const OpenOnExit&) = delete;

    private:
        Gate& gate_;
    };

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int waiting_ = 0;
    bool open_ = false;
};

} // namespace testsupport
