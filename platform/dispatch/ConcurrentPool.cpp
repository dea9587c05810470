#include "platform/dispatch/ConcurrentPool.h"

#include <algorithm>

#include "platform/dispatch/ThreadReaper.h"

namespace platform {

ConcurrentPool::ConcurrentPool(std::size_t maxWorkers, std::string label)
    : label_(std::move(label)),
      maxWorkers_(maxWorkers > 0 ? maxWorkers : std::max(1u, std::thread::hardware_concurrency())),
      state_(std::make_shared<detail::WorkState>()) {}

ConcurrentPool::~ConcurrentPool() {
    stop();
    if (!detail::runsOn(*state_))
        return; // stop() joined every worker
    const auto self = std::this_thread::get_id();
    for (auto& worker : takeWorkers()) {
        if (worker.get_id() == self)
            ThreadReaper::shared().adopt(std::move(worker)); // no thread can join itself
        else
            worker.join();
    }
}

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
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // A worker cannot wait for itself; it must not wait for stopMutex_ either, which a stop() from
    // elsewhere holds while joining this very worker.
    if (detail::runsOn(*state_))
        return;
    // Held while joining, so that a second stop() from elsewhere returns only once all are joined.
    std::lock_guard lock(stopMutex_);
    for (auto& worker : takeWorkers())
        worker.join();
}

std::vector<std::thread> ConcurrentPool::takeWorkers() {
    std::vector<std::thread> workers;
    std::lock_guard lock(state_->mutex);
    workers.swap(workers_);
    return workers;
}

} // namespace platform
