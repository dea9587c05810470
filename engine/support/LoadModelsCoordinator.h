#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

namespace vantor {

// Joins concurrent requests to load: while one load runs, every other caller waits for its outcome
// (success, or the same error) instead of starting another.
// Thread rule: any thread may call load; the check-and-start is one step under the lock.
class LoadModelsCoordinator {
public:
    // Runs `operation` unless a load is in flight, in which case it waits for that one. The
    // operation runs on the first caller's thread; joiners block until it finishes.
    void load(const std::function<void()>& operation);

    bool hasInflightLoad() const;
    // Callers currently waiting for the running load (not counting the one running it).
    std::size_t joinedCallers() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::shared_future<void>> inflightLoad_;
    std::size_t joined_ = 0;
};

} // namespace vantor
