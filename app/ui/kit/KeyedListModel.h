#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QAbstractListModel>

namespace parlora::ui {

// A list whose rows each stand for one thing (a meeting, an action item, a group) and that follows a
// new list by removing, moving and inserting only the rows whose things went, moved or came, in runs,
// never by a reset: a view keeps the rows it has built, its place and the row under the pointer while
// rows elsewhere come and go (a reset would show the list's top again and build every row anew).
// Thread rule: the UI thread.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    // Which of `values` (all distinct) form one longest strictly increasing subsequence: the rows
    // that keep their places while the others move.
    static std::vector<bool> longestIncreasingRun(const std::vector<std::size_t>& values);

protected:
    // Brings `rows` to the things of `target` in its order: afterwards rows[i] stands for what
    // target[i] stands for. `Key` hashes a row (operator()(row)) and tells whether two rows stand for
    // the same thing (operator()(a, b)). A kept row keeps its values, so the view reads what it
    // showed until the caller announces the new ones; `keep(row, next)` runs on each kept row before
    // the first signal, for rows that read their data through a place that changes. Returns false
    // when it reset to the target instead: past `maximumMoves` moves one reset is cheaper, and a
    // target that holds one thing twice has no step-by-step way there. Rows that hold one thing twice
    // (after such a reset) are followed step by step: the first of them is the one kept.
    template <class Key, class Row, class Keep>
    bool reshape(std::vector<Row>& rows, const std::vector<Row>& target, Keep keep);

    // reshape(), then each kept row takes its target's values, and those whose look changed
    // (`sameLook(old, new)` false) are announced, each run of them once.
    template <class Key, class Row, class SameLook = std::equal_to<Row>>
    void follow(std::vector<Row>& rows, std::vector<Row> target, SameLook sameLook = {});

    // Emits dataChanged for each run of rows that `changed` marks.
    void announce(const std::vector<bool>& changed, const QList<int>& roles = {});

    static constexpr std::size_t maximumMoves = 32;
};

template <class Key, class Row, class Keep>
bool KeyedListModel::reshape(std::vector<Row>& rows, const std::vector<Row>& target, Keep keep)
{
    const auto resetToTarget = [&] {
        beginResetModel();
        rows = target;
        endResetModel();
        return false;
    };
    std::unordered_map<Row, std::size_t, Key, Key> wanted; // the place in the target
    for (std::size_t i = 0; i < target.size(); ++i)
        wanted.emplace(target[i], i);
    if (wanted.size() != target.size())
        return resetToTarget();
    // A reset to a target that held one thing twice left the rows holding it twice: the first of them
    // stays, the others go as rows whose things went, so that the rows kept stand for distinct things.
    std::vector<bool> kept(rows.size(), false);
    {
        std::unordered_set<Row, Key, Key> seen;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (const auto found = wanted.find(rows[i]); found != wanted.end() && seen.insert(rows[i]).second) {
                kept[i] = true;
                keep(rows[i], target[found->second]);
            }
    }

    // Rows that go, in runs from the end.
    for (int last = int(rows.size()) - 1; last >= 0;) {
        if (kept[std::size_t(last)]) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !kept[std::size_t(first - 1)])
            --first;
        beginRemoveRows({}, first, last);
        rows.erase(rows.begin() + first, rows.begin() + last + 1);
        endRemoveRows();
        last = first - 1;
    }

    // Rows that changed places: those outside the longest run already in target order move, each
    // just behind the row that precedes it in the target.
    const std::unordered_set<Row, Key, Key> present(rows.begin(), rows.end());
    std::vector<std::size_t> places;
    places.reserve(rows.size());
    for (const Row& row : rows)
        places.push_back(wanted.at(row));
    if (!std::is_sorted(places.begin(), places.end())) {
        const std::vector<bool> staying = longestIncreasingRun(places);
        if (std::size_t(std::count(staying.begin(), staying.end(), false)) > maximumMoves)
            return resetToTarget();
        std::vector<std::size_t> moving;
        for (std::size_t i = 0; i < places.size(); ++i)
            if (!staying[i])
                moving.push_back(places[i]);
        std::sort(moving.begin(), moving.end());
        const Key same;
        const auto currentIndex = [&](const Row& key) {
            return std::size_t(std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return same(r, key); }) -
                               rows.begin());
        };
        for (const std::size_t place : moving) {
            const std::size_t from = currentIndex(target[place]);
            // Behind the nearest row before it in the target that is in the list already.
            std::size_t to = 0;
            for (std::size_t p = place; p-- > 0;)
                if (present.contains(target[p])) {
                    to = currentIndex(target[p]) + 1;
                    break;
                }
            if (to == from || to == from + 1) // already in place
                continue;
            beginMoveRows({}, int(from), int(from), {}, int(to));
            if (to > from)
                std::rotate(rows.begin() + std::ptrdiff_t(from), rows.begin() + std::ptrdiff_t(from) + 1,
                            rows.begin() + std::ptrdiff_t(to));
            else
                std::rotate(rows.begin() + std::ptrdiff_t(to), rows.begin() + std::ptrdiff_t(from),
                            rows.begin() + std::ptrdiff_t(from) + 1);
            endMoveRows();
        }
    }

    // Rows that come, in runs.
    const Key same;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (i < rows.size() && same(rows[i], target[i]))
            continue;
        // Up to the next row already in the list.
        std::size_t end = i;
        while (end < target.size() && !(i < rows.size() && same(rows[i], target[end])))
            ++end;
        beginInsertRows({}, int(i), int(end) - 1);
        rows.insert(rows.begin() + std::ptrdiff_t(i), target.begin() + std::ptrdiff_t(i),
                    target.begin() + std::ptrdiff_t(end));
        endInsertRows();
        i = end - 1;
    }
    return true;
}

template <class Key, class Row, class SameLook>
void KeyedListModel::follow(std::vector<Row>& rows, std::vector<Row> target, SameLook sameLook)
{
    if (!reshape<Key>(rows, target, [](Row&, const Row&) {}))
        return;
    std::vector<bool> changed(rows.size(), false);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        changed[i] = !sameLook(rows[i], target[i]);
        rows[i] = std::move(target[i]);
    }
    announce(changed);
}

} // namespace parlora::ui
