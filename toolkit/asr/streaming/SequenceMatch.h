#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sonexa {

// A run of `length` equal tokens starting at `leftStartIndex` in a left list and at
// `rightStartIndex` in a right list. Thread rule: a plain value; the functions are pure.
struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;

    // The longest run (at least 2) of the right list's first tokens that repeats the left list's last
    // `searchLength` tokens: lengths from min(right count, searchLength) down to 2, left starts from
    // max(0, left count - searchLength) on, right starts below min(right count - L + 1, startLimit).
    static std::optional<SequenceMatch> findSequenceOverlap(const std::vector<std::int64_t>& left,
                                                            const std::vector<std::int64_t>& right,
                                                            std::int64_t searchLength, std::int64_t startLimit);

    // Index pairs (left, right) of a longest common subsequence under `matches`, in increasing order.
    template <typename Left, typename Right, typename Matches>
    static std::vector<std::pair<std::int64_t, std::int64_t>> longestCommonSubsequence(const std::vector<Left>& left,
                                                                                       const std::vector<Right>& right,
                                                                                       Matches matches) {
        const std::size_t m = left.size(), n = right.size();
        std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
        if (m == 0 || n == 0) return pairs;
        std::vector<std::int64_t> table((m + 1) * (n + 1), 0);
        auto cell = [&](std::size_t i, std::size_t j) -> std::int64_t& { return table[i * (n + 1) + j]; };
        for (std::size_t i = 1; i <= m; ++i)
            for (std::size_t j = 1; j <= n; ++j)
                cell(i, j) = matches(left[i - 1], right[j - 1]) ? cell(i - 1, j - 1) + 1
                                                                : std::max(cell(i - 1, j), cell(i, j - 1));
        std::size_t i = m, j = n;
        while (i > 0 && j > 0) {
            if (matches(left[i - 1], right[j - 1])) {
                pairs.emplace_back(static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1));
                --i;
                --j;
            } else if (cell(i - 1, j) > cell(i, j - 1)) {
                --i;
            } else {
                --j;
            }
        }
        return {pairs.rbegin(), pairs.rend()};
    }

    bool operator==(const SequenceMatch&) const = default;
};

} // namespace sonexa
