#include "platform/dispatch/ConcurrentPool.h"

#include <algorithm>

namespace platform {

ConcurrentPool::ConcurrentPool(std::size_t maxWorkers, std::string label)
    : label_(std::move(label)),
      maxWorkers_(maxWorkers > 0 ? maxWorkers : std::max(1u, std::thread::hardware_concurrency())),
      state_(std::make_shared<detail::WorkState>()) {}

ConcurrentPool::~ConcurrentPool() { stop(); }

ConcurrentPool& ConcurrentPool::shared() {
    static ConcurrentPool pool(0, "shared pool");
    return pool;
}

bool ConcurrentPool::async(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping)
        return false;
    state_->pending.push_back(std::move(work));
    // Start another worker only when every existing one is busy.
    if (state_->idle < state_->pending.size() && workers_.size() < maxWorkers_)
        workers_.emplace_back(detail::runWorker, state_, label_);
    state_->wake.notify_one();
    return true;
}

void ConcurrentPool::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        workers.swap(workers_);
    }
    state_->wake.notify_all();
    const auto self = std::this_thread::get_id();
    for (auto& worker : workers) {
        if (worker.get_id() == self)
            worker.detach(); // stop() from the pool's own work: that worker ends on its own
        else
            worker.join();
    }
}

} // namespace platform
