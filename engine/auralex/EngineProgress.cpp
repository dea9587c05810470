/*
 * Counts finished runs as units of a common total. Runs raise the total, add a child and later
 * mark it complete; the completed count is summed from the children on demand. Children are not
 * removed, so a fresh count needs a new object.
 */
#include "engine/auralex/EngineProgress.h"

#include <algorithm>

namespace auralex {

int64_t EngineProgress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return totalUnitCount_;
}

void EngineProgress::setTotalUnitCount(int64_t count) {
    std::lock_guard lock(mutex_);
    totalUnitCount_ = count;
}

void EngineProgress::raiseTotalUnitCount(int64_t count) {
    std::lock_guard lock(mutex_);
    totalUnitCount_ = std::max(totalUnitCount_, count);
}

int64_t EngineProgress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    int64_t completed = 0;
    for (const Child& child : children_)
        if (child.complete) completed += child.pendingUnitCount;
    return completed;
}

double EngineProgress::fractionCompleted() const {
    // No lock is taken here, because both getters lock mutex_ themselves and it is not recursive.
    // The cap keeps 3 completed units of 2 at 1.0.
    const int64_t total = totalUnitCount();
    if (total <= 0) return 0.0;
    return std::min(1.0, static_cast<double>(completedUnitCount()) / static_cast<double>(total));
}

bool EngineProgress::isFinished() const {
    const int64_t total = totalUnitCount();
    return total > 0 && completedUnitCount() >= total;
}

void EngineProgress::addChild(std::shared_ptr<vantor::Progress> child, int64_t pendingUnitCount) {
    std::lock_guard lock(mutex_);
    children_.push_back({std::move(child), pendingUnitCount, false});
}

void EngineProgress::completeChild(const std::shared_ptr<vantor::Progress>& child) {
    std::lock_guard lock(mutex_);
    // Matches by pointer identity; an unknown child changes nothing, and marking one twice does
    // not count it twice.
    for (Child& entry : children_)
        if (entry.progress == child) entry.complete = true;
}

std::size_t EngineProgress::childCount() const {
    std::lock_guard lock(mutex_);
    return children_.size();
}

} // namespace auralex
