#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace vantor {

// How far a transfer has come, in units its producer chooses (bytes for downloads).
struct Progress {
    std::int64_t totalUnitCount = 0;
    std::int64_t completedUnitCount = 0;
    // Units received of items that came without a size (a file listed without one): they count in
    // no fraction. None when every item's size was known.
    std::optional<std::int64_t> unsizedCompletedUnitCount;

    // Some item came without a size: the whole is unknown, and the fraction says nothing of it.
    bool isIndeterminate() const { return unsizedCompletedUnitCount.has_value(); }
    // Every unit received so far, with or without a size.
    std::int64_t receivedUnitCount() const { return completedUnitCount + unsizedCompletedUnitCount.value_or(0); }

    // 0 to 1; 0 while the total is unknown.
    double fractionCompleted() const {
        if (totalUnitCount <= 0) return 0.0;
        double fraction = static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount);
        return fraction < 0 ? 0.0 : fraction > 1 ? 1.0 : fraction;
    }
};

using ProgressCallback = std::function<void(const Progress&)>;

} // namespace vantor
