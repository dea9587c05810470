#include "platform/dispatch/SerialQueue.h"

#include "platform/dispatch/WorkRunner.h"

namespace platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    worker_ = std::thread(&SerialQueue::run, state_, label_);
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

void SerialQueue::run(std::shared_ptr<State> state, std::string label) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
        if (state->pending.empty())
            return; // stopping and drained
        auto work = std::move(state->pending.front());
        state->pending.pop_front();
        lock.unlock();
        detail::runLogged(work, label);
        work = nullptr; // captured objects die on the queue, before the next closure starts
        lock.lock();
    }
}

} // namespace platform
