#pragma once

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace sonexa {

// Converts a double to an integer type by truncation toward zero; a NaN, an infinity or a value
// outside the type's range is an error naming `what`, never undefined behaviour.
template <typename Int>
Int checkedTruncate(double value, const char* what) {
    if (!std::isfinite(value) || value <= static_cast<double>(std::numeric_limits<Int>::min()) - 1.0 ||
        value >= static_cast<double>(std::numeric_limits<Int>::max()) + 1.0)
        throw std::domain_error(std::string(what) + " is out of range: " + std::to_string(value));
    return static_cast<Int>(value);
}

// The same after rounding to the nearest integer, halves away from zero.
template <typename Int>
Int checkedRound(double value, const char* what) {
    return checkedTruncate<Int>(std::round(value), what);
}

} // namespace sonexa
