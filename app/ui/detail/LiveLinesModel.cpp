#include "app/ui/detail/LiveLinesModel.h"

#include <iterator>

#include <QHash>

namespace parlora::ui {

LiveLinesModel::LiveLinesModel(QObject* parent) : QAbstractListModel(parent) {}

int LiveLinesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(lines_.size());
}

QVariant LiveLinesModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(lines_.size()) || role != LineRole)
        return {};
    return lines_[std::size_t(index.row())].data;
}

QHash<int, QByteArray> LiveLinesModel::roleNames() const
{
    return {{LineRole, "line"}};
}

void LiveLinesModel::setLines(std::vector<Line> lines)
{
    const int before = count();
    QHash<QString, std::size_t> wanted;
    for (std::size_t i = 0; i < lines.size(); ++i)
        wanted.insert(lines[i].id, i);

    // The kept rows must stand in the same order as in `lines`, or inserting around them cannot
    // reach `lines`; a live transcript only ever inserts by start time, so this is the exception.
    std::size_t last = 0, kept = 0;
    bool ordered = true;
    for (const Line& line : lines_) {
        const auto at = wanted.constFind(line.id);
        if (at == wanted.cend())
            continue;
        if (kept++ > 0 && *at <= last) {
            ordered = false;
            break;
        }
        last = *at;
    }
    // Nothing kept (a new recording, the end of one): one reset instead of a signal per line.
    if (!ordered || kept == 0 || qsizetype(lines.size()) != wanted.size()) {
        beginResetModel();
        lines_ = std::move(lines);
        endResetModel();
    } else {
        for (int row = count() - 1; row >= 0; --row) {
            if (wanted.contains(lines_[std::size_t(row)].id))
                continue;
            int first = row;
            while (first > 0 && !wanted.contains(lines_[std::size_t(first - 1)].id))
                --first;
            beginRemoveRows({}, first, row);
            lines_.erase(lines_.begin() + first, lines_.begin() + row + 1);
            endRemoveRows();
            row = first;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i < lines_.size() && lines_[i].id == lines[i].id) {
                if (lines_[i].data != lines[i].data) {
                    lines_[i].data = std::move(lines[i].data);
                    emit dataChanged(index(int(i)), index(int(i)), {LineRole});
                }
                continue;
            }
            // The new lines up to the next kept one go in together.
            std::size_t end = i + 1;
            while (end < lines.size() && !(i < lines_.size() && lines[end].id == lines_[i].id))
                ++end;
            beginInsertRows({}, int(i), int(end) - 1);
            lines_.insert(lines_.begin() + std::ptrdiff_t(i), std::make_move_iterator(lines.begin() + std::ptrdiff_t(i)),
                          std::make_move_iterator(lines.begin() + std::ptrdiff_t(end)));
            endInsertRows();
            i = end - 1;
        }
    }
    if (count() != before)
        emit countChanged();
}

} // namespace parlora::ui
