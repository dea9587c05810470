#pragma once

#include <cstdint>
#include <functional>

namespace vantor {

// How far a transfer has come, in units its producer chooses (bytes for downloads).
struct Progress {
    std::int64_t totalUnitCount = 0;
    std::int64_t completedUnitCount = 0;

    // 0 to 1; 0 while the total is unknown.
    double fractionCompleted() const {
        if (totalUnitCount <= 0) return 0.0;
        double fraction = static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount);
        return fraction < 0 ? 0.0 : fraction > 1 ? 1.0 : fraction;
    }
};

using ProgressCallback = std::function<void(const Progress&)>;

} // namespace vantor
