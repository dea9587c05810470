#include "platform/dispatch/ThreadReaper.h"

namespace platform {

ThreadReaper::~ThreadReaper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (joiner_.joinable())
        joiner_.join();
}

ThreadReaper& ThreadReaper::shared() {
    static ThreadReaper reaper;
    return reaper;
}

void ThreadReaper::adopt(std::thread thread) {
    if (!thread.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        adopted_.push_back(std::move(thread));
        if (!joiner_.joinable())
            joiner_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void ThreadReaper::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !adopted_.empty(); });
        if (adopted_.empty())
            return; // stopping, and every adopted thread joined
        std::thread next = std::move(adopted_.front());
        adopted_.pop_front();
        // Joined in the order handed over: a later thread that ends first waits a little longer.
        lock.unlock();
        next.join();
        lock.lock();
    }
}

} // namespace platform
