/*
 * Presents the view model's vector of meetings to the screens as a flat Qt list, one row per
 * element. data() computes a role's value from the vector on request, so nothing is cached here.
 * The model holds only a reference, so changes come in as callbacks that resetRows, insertRow and
 * removeRow run between Qt's begin and end calls, while rowChanged announces an edit already made.
 */
#include "app/shell/MeetingListModel.h"

#include <algorithm>

#include "app/shell/MeetingVariant.h"
#include "app/shell/ShownText.h"

namespace parlora {

MeetingListModel::MeetingListModel(const std::vector<Meeting>& meetings, QObject* parent)
    : QAbstractListModel(parent), meetings_(meetings) {}

// A valid parent is itself a row, and rows have no children.
int MeetingListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(meetings_.size());
}

QVariant MeetingListModel::data(const QModelIndex& index, int role) const {
    // A stale index, such as row 3 when three meetings are left, yields an empty QVariant instead
    // of a read past the vector's end.
    if (!index.isValid() || index.row() < 0 || index.row() >= int(meetings_.size())) return {};
    const Meeting& m = meetings_[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole: return ShownText::line(m.title);
    case IdRole: return QString::fromStdString(m.id.uuidString());
    case DateRole: return MeetingVariant::dateTime(m.date);
    case DurationRole: return m.duration;
    case StatusRole: return QString::fromStdString(std::string(toString(m.status)));
    case ErrorMessageRole: return ShownText::paragraph(m.errorMessage.value_or(""));
    case TagsRole: {
        QStringList tags;
        for (const std::string& tag : m.tags) tags << ShownText::paragraph(tag, ShownText::lineLimit);
        return tags;
    }
    case ParticipantCountRole: return int(m.participants.size());
    case HasTranscriptRole: return m.transcript.has_value();
    case HasSummaryRole: return m.summary.has_value();
    case SegmentCountRole: return m.transcript ? int(m.transcript->segments.size()) : 0;
    // Without a summary the count is 0; with three items of which one is completed it is 2.
    case OpenActionItemCountRole:
        return m.summary ? int(std::count_if(m.summary->actionItems.begin(), m.summary->actionItems.end(),
                                             [](const ActionItem& item) { return !item.isCompleted; }))
                         : 0;
    case MeetingRole: return MeetingVariant::toMap(m);
    default: return {};
    }
}

QHash<int, QByteArray> MeetingListModel::roleNames() const {
    return {{IdRole, "meetingID"},
            {TitleRole, "title"},
            {DateRole, "date"},
            {DurationRole, "duration"},
            {StatusRole, "status"},
            {ErrorMessageRole, "errorMessage"},
            {TagsRole, "tags"},
            {ParticipantCountRole, "participantCount"},
            {HasTranscriptRole, "hasTranscript"},
            {HasSummaryRole, "hasSummary"},
            {SegmentCountRole, "segmentCount"},
            {OpenActionItemCountRole, "openActionItemCount"},
            {MeetingRole, "meeting"}};
}

// The size is taken before the callback because countChanged is emitted only if the reset altered
// it: five meetings replaced by five others reset the rows without it.
void MeetingListModel::resetRows(const std::function<void()>& change) {
    const std::size_t before = meetings_.size();
    beginResetModel();
    change();
    endResetModel();
    if (meetings_.size() != before) emit countChanged();
}

// The callback must add exactly one meeting at `row`, since views are told that position before
// the vector changes.
void MeetingListModel::insertRow(int row, const std::function<void()>& change) {
    beginInsertRows({}, row, row);
    change();
    endInsertRows();
    emit countChanged();
}

void MeetingListModel::rowChanged(int row) {
    if (row < 0 || row >= int(meetings_.size())) return;
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed);
}

// The callback must erase exactly the meeting at `row`, and not before beginRemoveRows has told
// the views.
void MeetingListModel::removeRow(int row, const std::function<void()>& change) {
    beginRemoveRows({}, row, row);
    change();
    endRemoveRows();
    emit countChanged();
}

} // namespace parlora
