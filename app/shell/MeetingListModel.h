#pragma once

#include <functional>
#include <vector>

#include <QAbstractListModel>

#include "app/model/Meeting.h"

namespace parlora {

// The meetings of a view model as a list for the screens, one row per meeting in the view model's
// order (newest first). The view model changes it; screens only read it.
// Thread rule: the UI thread.
class MeetingListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCountValue NOTIFY countChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        DateRole,          // QDateTime of the start
        DurationRole,      // seconds
        StatusRole,        // "recording", "transcribing", ... as stored
        ErrorMessageRole,  // empty when none
        TagsRole,          // list of texts
        ParticipantCountRole,
        HasTranscriptRole,
        HasSummaryRole,
        SegmentCountRole,
        OpenActionItemCountRole,
        MeetingRole,       // the whole meeting as a map of the meeting file's fields
    };
    Q_ENUM(Role)

    // Rows are the elements of `meetings`, which belongs to the view model and outlives the model.
    explicit MeetingListModel(const std::vector<Meeting>& meetings, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The view model changes its list only inside these, so the screens hear of every change.
    void resetRows(const std::function<void()>& change);
    void insertRow(int row, const std::function<void()>& change);
    void rowChanged(int row);
    void removeRow(int row, const std::function<void()>& change);

signals:
    void countChanged();

private:
    int rowCountValue() const { return int(meetings_.size()); }

    const std::vector<Meeting>& meetings_;
};

} // namespace parlora
