#include "app/ui/detail/DetailRowsModel.h"

#include <algorithm>

namespace parlora::ui {

DetailRowsModel::DetailRowsModel(QObject* parent) : QAbstractListModel(parent) {}

int DetailRowsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant DetailRowsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const Row& r = rows_[std::size_t(index.row())];
    switch (role) {
    case KindRole: return r.kind;
    case DataRole: return r.data;
    case IsPlayingRole: return r.playing;
    case FirstRole: return index.row() == 0;
    case LastRole: return index.row() == int(rows_.size()) - 1;
    default: return {};
    }
}

QHash<int, QByteArray> DetailRowsModel::roleNames() const
{
    return {{KindRole, "kind"}, {DataRole, "row"}, {IsPlayingRole, "isPlaying"}, {FirstRole, "isFirst"}, {LastRole, "isLast"}};
}

void DetailRowsModel::setRows(std::vector<Row> rows)
{
    // The same rows with new content (a renamed speaker, a stored chat answer) are changed in
    // place: the list keeps its delegates, so scroll position and typed drafts survive.
    const bool sameShape = rows.size() == rows_.size() &&
                           std::equal(rows.begin(), rows.end(), rows_.begin(),
                                      [](const Row& a, const Row& b) { return a.kind == b.kind; });
    if (sameShape) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool changed = rows[i].data != rows_[i].data || rows[i].playing != rows_[i].playing;
            rows_[i] = std::move(rows[i]);
            if (changed) {
                const QModelIndex at = index(int(i));
                emit dataChanged(at, at);
            }
        }
        return;
    }
    // Another tab's rows are announced as the old rows' removal and the new rows' insertion, not as
    // a reset: on a reset the list would cancel the row it is still building in the background by
    // its old place, which the new, shorter list no longer has, and Qt would warn about every such
    // tab change.
    const bool countChanges = rows.size() != rows_.size();
    if (!rows_.empty()) {
        beginRemoveRows({}, 0, int(rows_.size()) - 1);
        rows_.clear();
        endRemoveRows();
    }
    if (!rows.empty()) {
        beginInsertRows({}, 0, int(rows.size()) - 1);
        rows_ = std::move(rows);
        endInsertRows();
    }
    if (countChanges)
        emit countChanged();
}

void DetailRowsModel::updatePlaying(bool playing, double currentTime)
{
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& r = rows_[i];
        if (r.startTime < 0)
            continue;
        const bool now = playing && r.startTime <= currentTime && currentTime <= r.endTime;
        if (now == r.playing)
            continue;
        r.playing = now;
        const QModelIndex at = index(int(i));
        emit dataChanged(at, at, {IsPlayingRole});
    }
}

} // namespace parlora::ui
