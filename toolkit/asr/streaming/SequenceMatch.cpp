/*
 * Finds where the start of one token list repeats the tail of another by brute force, trying
 * longer runs first so that the first hit is the longest.
 */
#include "toolkit/asr/streaming/SequenceMatch.h"

#include <algorithm>

namespace sonexa {

std::optional<SequenceMatch> SequenceMatch::findSequenceOverlap(const std::vector<std::int64_t>& left,
                                                                const std::vector<std::int64_t>& right,
                                                                std::int64_t searchLength, std::int64_t startLimit) {
    const auto leftCount = static_cast<std::int64_t>(left.size());
    const auto rightCount = static_cast<std::int64_t>(right.size());
    if (leftCount < 2 || rightCount < 2) return std::nullopt;
    for (std::int64_t length = std::min(rightCount, searchLength); length >= 2; --length) {
        // A length above the left count makes this loop empty. Left {1, 2, 3, 4}, right {3, 4, 5},
        // searchLength 3 and startLimit 3 fail at length 3, then match at length 2 with j = 2, k =
        // 0.
        for (std::int64_t j = std::max<std::int64_t>(0, leftCount - searchLength); j <= leftCount - length; ++j) {
            const std::int64_t rightEnd = std::min(rightCount - length + 1, startLimit);
            for (std::int64_t k = 0; k < rightEnd; ++k) {
                if (std::equal(left.begin() + j, left.begin() + j + length, right.begin() + k))
                    return SequenceMatch{j, k, length};
            }
        }
    }
    return std::nullopt;
}

} // namespace sonexa
