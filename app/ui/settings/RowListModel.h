#pragma once

#include <QAbstractListModel>
#include <QVariantList>

namespace parlora::ui {

// A list of rows for a Repeater, each row a map the delegate reads as `modelData`. New rows of the
// same count change the rows in place (dataChanged), so a delegate whose click changed the list is
// not destroyed under its own handler and keeps its state.
// Thread rule: the UI thread.
class RowListModel : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setRows(const QVariantList& rows);
    const QVariantList& rows() const { return rows_; }

private:
    QVariantList rows_;
};

} // namespace parlora::ui
