#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

// Joins the threads nobody else can: a queue or pool destroyed from its own work runs on the very
// thread it would have to join, so it hands that thread over here instead of leaving it detached.
// Each adopted thread is joined once it ends; whatever is still running when the reaper goes is
// waited for then (the shared reaper's turn comes at the process's exit).
// Thread rule: adopt() from any thread, including the adopted thread itself.
class ThreadReaper {
public:
    ThreadReaper() = default;
    // Joins every adopted thread, then its own.
    ~ThreadReaper();
    ThreadReaper(const ThreadReaper&) = delete;
    ThreadReaper& operator=(const ThreadReaper&) = delete;

    // The one the queues and pools hand their threads to.
    static ThreadReaper& shared();

    // Takes over `thread` and joins it once it ends. A thread that is not joinable is ignored.
    void adopt(std::thread thread);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::thread> adopted_;
    bool stopping_ = false;
    std::thread joiner_; // started by the first adoption: most processes never need one
};

} // namespace platform
