#pragma once

#include "engine/support/Progress.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace auralex {

// The engine-wide progress of transcription runs: a unit count and one child per run, each
// standing for a number of the parent's units. A child's units count as completed once its run
// has been marked complete; the run writes its own child while it goes.
// Thread rule: every member may be called from any thread.
class EngineProgress {
public:
    int64_t totalUnitCount() const;
    void setTotalUnitCount(int64_t count);
    // Raises the total to at least `count`.
    void raiseTotalUnitCount(int64_t count);
    // The units of the children marked complete.
    int64_t completedUnitCount() const;
    // Completed units over the total; 0 while the total is 0.
    double fractionCompleted() const;
    // True once the total is reached (never while the total is 0).
    bool isFinished() const;

    void addChild(std::shared_ptr<vantor::Progress> child, int64_t pendingUnitCount);
    void completeChild(const std::shared_ptr<vantor::Progress>& child);
    std::size_t childCount() const;

private:
    struct Child {
        std::shared_ptr<vantor::Progress> progress;
        int64_t pendingUnitCount = 0;
        bool complete = false;
    };

    mutable std::mutex mutex_;
    int64_t totalUnitCount_ = 0;
    std::vector<Child> children_;
};

} // namespace auralex
