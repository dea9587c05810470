/*
 * Keeps one map of stop flags behind a mutex, so a flag raised on one thread reaches a loop
 * polling on another.
 */
#include "engine/support/EarlyStopActor.h"

namespace vantor {

void EarlyStopActor::set(bool flag, const UUID& windowId) {
    std::lock_guard<std::mutex> guard(mutex_);
    shouldStop_[windowId] = flag;
}

bool EarlyStopActor::get(const UUID& windowId) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = shouldStop_.find(windowId);
    // find is used so that polling an unknown window inserts nothing.
    return it != shouldStop_.end() && it->second;
}

std::optional<bool> EarlyStopActor::remove(const UUID& windowId) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = shouldStop_.find(windowId);
    if (it == shouldStop_.end()) return std::nullopt;
    bool flag = it->second;
    shouldStop_.erase(it);
    return flag;
}

} // namespace vantor
