#include "platform/dispatch/SerialQueue.h"

namespace platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<detail::WorkState>()) {
    worker_ = std::thread(detail::runWorker, state_, label_);
    workerId_ = worker_.get_id();
}

SerialQueue::~SerialQueue() { stop(); }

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
    std::lock_guard lock(stopMutex_);
    if (!worker_.joinable())
        return;
    if (isCurrent())
        worker_.detach(); // it drains what is left and ends, holding only the shared state
    else
        worker_.join();
}

} // namespace platform
