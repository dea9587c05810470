#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace sonexa::StringUtils {

// Edit distance (insert, delete, substitute each cost 1) over any sequences of equatable elements.
template <typename Sequence>
std::int64_t levenshteinDistance(const Sequence& a, const Sequence& b) {
    const size_t m = a.size(), n = b.size();
    if (m == 0) return static_cast<std::int64_t>(n);
    if (n == 0) return static_cast<std::int64_t>(m);
    std::vector<std::int64_t> table((m + 1) * (n + 1));
    auto cell = [&](size_t i, size_t j) -> std::int64_t& { return table[i * (n + 1) + j]; };
    for (size_t j = 0; j <= n; ++j) cell(0, j) = static_cast<std::int64_t>(j);
    for (size_t i = 0; i <= m; ++i) cell(i, 0) = static_cast<std::int64_t>(i);
    auto ia = a.begin();
    for (size_t i = 1; i <= m; ++i, ++ia) {
        auto jb = b.begin();
        for (size_t j = 1; j <= n; ++j, ++jb) {
            const std::int64_t cost = (*ia == *jb) ? 0 : 1;
            cell(i, j) = std::min({cell(i - 1, j) + 1, cell(i, j - 1) + 1, cell(i - 1, j - 1) + cost});
        }
    }
    return cell(m, n);
}

// The user-perceived characters of a UTF-8 text, each in canonical composed form, so canonically
// equivalent characters compare equal.
std::vector<std::string> characters(const std::string& text);

// Distance between two texts counted in user-perceived characters.
std::int64_t levenshteinDistance(const std::string& a, const std::string& b);

} // namespace sonexa::StringUtils
