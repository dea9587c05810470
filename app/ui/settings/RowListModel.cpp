/*
 * Serves the stored list as a flat model, where a new list of equal length is compared row by row
 * and signals just the rows that differ, while another length resets everything.
 */
#include "app/ui/settings/RowListModel.h"

namespace parlora::ui {

namespace {
constexpr int rowRole = Qt::UserRole + 1;
}

int RowListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size() || (role != rowRole && role != Qt::DisplayRole))
        return {};
    return rows_.at(index.row());
}

QHash<int, QByteArray> RowListModel::roleNames() const
{
    return {{rowRole, "modelData"}};
}

void RowListModel::setRows(const QVariantList& rows)
{
    if (rows.size() != rows_.size()) {
        // The reset calls must enclose the assignment, because views drop their old indexes here.
        beginResetModel();
        rows_ = rows;
        endResetModel();
        return;
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows_.at(i) == rows.at(i))
            continue;
        rows_[i] = rows.at(i);
        emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), {rowRole});
    }
}

} // namespace parlora::ui
