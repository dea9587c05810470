#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <QMetaObject>
#include <QObject>

namespace parlora {

// Hands work from worker threads to a QObject's thread for as long as the object lives. The owner
// calls invalidate() in its destructor; a post that races with it either lands before the object is
// gone (and is then dropped with its pending events) or is not made at all.
// Thread rule: post() from any thread; invalidate() on the object's thread.
class MainThreadPoster {
public:
    explicit MainThreadPoster(QObject* target) : target_(target) {}

    // False when the object is gone and `work` was dropped.
    bool post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        if (!target_) return false;
        QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
        return true;
    }

    void invalidate() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* target_;
};

} // namespace parlora
