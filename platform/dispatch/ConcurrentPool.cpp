#include "platform/dispatch/ConcurrentPool.h"

#include <algorithm>

#include "platform/dispatch/WorkRunner.h"

namespace platform {

ConcurrentPool::ConcurrentPool(std::size_t maxWorkers, std::string label)
    : label_(std::move(label)),
      maxWorkers_(maxWorkers > 0 ? maxWorkers : std::max(1u, std::thread::hardware_concurrency())),
      state_(std::make_shared<State>()) {}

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
        workers_.emplace_back(&ConcurrentPool::run, state_, label_);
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

void ConcurrentPool::run(std::shared_ptr<State> state, std::string label) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
        --state->idle;
        if (state->pending.empty())
            return; // stopping and drained
        auto work = std::move(state->pending.front());
        state->pending.pop_front();
        lock.unlock();
        detail::runLogged(work, label);
        work = nullptr;
        lock.lock();
    }
}

} // namespace platform
