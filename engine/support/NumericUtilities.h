#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

namespace vantor {

// value x 10^places rounded to the nearest integer (halves away from zero), divided by 10^places,
// all in single precision.
float roundedToDecimalPlaces(float value, int places);

// Consecutive sub-lists of `size` elements (the last may be shorter). size must be at least 1.
template <typename T>
std::vector<std::vector<T>> batched(const std::vector<T>& values, std::size_t size) {
    std::vector<std::vector<T>> batches;
    if (size == 0) return batches;
    for (std::size_t start = 0; start < values.size(); start += size) {
        std::size_t end = start + size < values.size() ? start + size : values.size();
        batches.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(start),
                             values.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return batches;
}

// The elements in first-seen order, each once.
template <typename T>
std::vector<T> uniqued(const std::vector<T>& values) {
    std::unordered_set<T> seen;
    std::vector<T> result;
    for (const auto& value : values)
        if (seen.insert(value).second) result.push_back(value);
    return result;
}

} // namespace vantor
