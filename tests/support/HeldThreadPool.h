#pragma once

#include <condition_variable>
#include <mutex>

#include <QThreadPool>

namespace testsupport {

// Holds every thread of a pool until released (or destroyed), so work handed to the pool meanwhile
// runs only afterwards: a check started before a change lands after it, however fast the machine.
// Thread rule: made, released and destroyed on one thread.
class HeldThreadPool {
public:
    explicit HeldThreadPool(QThreadPool& pool) {
        const int threads = pool.maxThreadCount();
        for (int i = 0; i < threads; ++i)
            pool.start([this] {
                std::unique_lock lock(mutex_);
                ++holding_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
                --holding_;
                changed_.notify_all();
            });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return holding_ == threads; });
    }
    ~HeldThreadPool() {
        release();
        // The held tasks use this object until they have left it.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return holding_ == 0; });
    }
    HeldThreadPool(const HeldThreadPool&) = delete;
    HeldThreadPool& operator=(const HeldThreadPool&) = delete;

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int holding_ = 0;
    bool released_ = false;
};

} // namespace testsupport
