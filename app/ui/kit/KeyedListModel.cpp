/*
 * Works out which rows can stay put in a reorder, and merges neighbouring changed rows into one
 * dataChanged signal per run.
 */
#include "app/ui/kit/KeyedListModel.h"

namespace parlora::ui {

std::vector<bool> KeyedListModel::longestIncreasingRun(const std::vector<std::size_t>& values)
{
    // Patience sorting: tails[k] is the index of the smallest value ending a run of length k + 1.
    std::vector<std::size_t> tails;
    // A link is set when its value is placed and not touched later, so overwriting tails leaves
    // earlier links intact.
    std::vector<std::ptrdiff_t> previous(values.size(), -1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), values[i],
                                         [&](std::size_t t, std::size_t v) { return values[t] < v; });
        if (at != tails.begin())
            previous[i] = std::ptrdiff_t(*(at - 1));
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    std::vector<bool> inRun(values.size(), false);
    // Follows the links back from the end of the longest run: for {2, 0, 1} tails ends as {1, 2},
    // so indices 2 and 1 are marked.
    for (std::ptrdiff_t i = tails.empty() ? -1 : std::ptrdiff_t(tails.back()); i >= 0; i = previous[std::size_t(i)])
        inRun[std::size_t(i)] = true;
    return inRun;
}

void KeyedListModel::announce(const std::vector<bool>& changed, const QList<int>& roles)
{
    int runStart = -1;
    // Goes one step past the end, where `on` is false, so a run reaching the last row is emitted
    // too.
    for (std::size_t i = 0; i <= changed.size(); ++i) {
        const bool on = i < changed.size() && changed[i];
        if (on && runStart < 0)
            runStart = int(i);
        if (!on && runStart >= 0) {
            emit dataChanged(index(runStart), index(int(i) - 1), roles);
            runStart = -1;
        }
    }
}

} // namespace parlora::ui
