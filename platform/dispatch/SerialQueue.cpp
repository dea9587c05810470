#include "platform/dispatch/SerialQueue.h"

#include "platform/dispatch/ThreadReaper.h"

namespace platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<detail::WorkState>()) {
    worker_ = std::thread(detail::runWorker, state_, label_);
    workerId_ = worker_.get_id();
}

SerialQueue::~SerialQueue() {
    stop();
    // Still joinable only when destroyed from its own work: no thread can join itself.
    if (worker_.joinable())
        ThreadReaper::shared().adopt(std::move(worker_));
}

bool SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping)
            return false;
        state_->pending.push_back(std::move(work));
    }
    state_->wake.notify_one();
    return true;
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == workerId_; }

void SerialQueue::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    // The worker cannot wait for itself; it must not wait for stopMutex_ either, which a stop()
    // from elsewhere holds while joining this very worker.
    if (isCurrent())
        return;
    std::lock_guard lock(stopMutex_);
    if (worker_.joinable())
        worker_.join();
}

} // namespace platform
