#pragma once

#include <cstdint>
#include <optional>

namespace parlora {

// How far a model install has come: the fraction of the whole (downloads first, conversions after),
// and, while a download runs whose size nobody told, the bytes it received so far: its fraction
// cannot move then, and a screen shows that it runs instead.
struct InstallProgress {
    double fraction = 0;
    std::optional<std::int64_t> receivedBytes;

    // From a fraction alone: every size is known.
    InstallProgress(double fraction = 0, std::optional<std::int64_t> receivedBytes = std::nullopt)
        : fraction(fraction), receivedBytes(receivedBytes) {}
    bool operator==(const InstallProgress&) const = default;
};

} // namespace parlora
