#include "app/ui/main/MeetingListRows.h"

#include <QDateTime>

#include "app/model/AppSettings.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/kit/Format.h"
#include "app/ui/main/MeetingGroups.h"
#include "app/ui/main/ScreenServices.h"
#include "platform/defaults/UserDefaults.h"

namespace parlora::ui {

MeetingListRows::MeetingListRows(QObject* parent) : QAbstractListModel(parent) {}

void MeetingListRows::setViewModel(MeetingListViewModel* viewModel)
{
    if (viewModel == viewModel_)
        return;
    for (auto& c : connections_)
        disconnect(c);
    connections_.clear();
    viewModel_ = viewModel;
    if (viewModel_) {
        connections_.push_back(connect(viewModel_, &MeetingListViewModel::meetingsChanged, this, [this] {
            rebuild();
            emit meetingCountChanged();
        }));
        connections_.push_back(
            connect(viewModel_, &MeetingListViewModel::selectedMeetingIDChanged, this, [this] { refreshSelection(); }));
    }
    rebuild();
    emit viewModelChanged();
    emit meetingCountChanged();
}

QObject* MeetingListRows::viewModelObject() const
{
    return viewModel_;
}

void MeetingListRows::setViewModelObject(QObject* viewModel)
{
    setViewModel(qobject_cast<MeetingListViewModel*>(viewModel));
}

QObject* MeetingListRows::servicesObject() const
{
    return services_;
}

void MeetingListRows::setServicesObject(QObject* services)
{
    auto* s = qobject_cast<ScreenServices*>(services);
    if (s == services_)
        return;
    services_ = s;
    rebuild();
    emit servicesChanged();
}

void MeetingListRows::setSearchText(const QString& text)
{
    if (text == searchText_)
        return;
    searchText_ = text;
    rebuild();
    emit searchTextChanged();
}

int MeetingListRows::meetingCount() const
{
    return viewModel_ ? viewModel_->meetingCount() : 0;
}

QString MeetingListRows::expandedGroupsRaw() const
{
    if (!services_)
        return MeetingGroups::defaultExpanded();
    const auto stored = services_->defaults().string(AppSettings::Key::meetingListExpandedGroups);
    return stored ? QString::fromStdString(*stored) : MeetingGroups::defaultExpanded();
}

bool MeetingListRows::isGroupExpanded(const QString& title) const
{
    return MeetingGroups::isExpanded(expandedGroupsRaw(), title);
}

void MeetingListRows::toggleGroup(const QString& title)
{
    if (!services_)
        return;
    const QString raw = MeetingGroups::toggled(expandedGroupsRaw(), title, !isGroupExpanded(title));
    services_->defaults().set(AppSettings::Key::meetingListExpandedGroups, raw.toStdString());
    rebuild();
}

void MeetingListRows::select(const QString& meetingID)
{
    if (viewModel_)
        viewModel_->setProperty("selectedMeetingID", meetingID);
}

void MeetingListRows::rebuild()
{
    const int before = int(rows_.size());
    beginResetModel();
    rows_.clear();
    if (viewModel_) {
        const auto& meetings = viewModel_->meetings();
        const Date now = services_ ? services_->now() : std::chrono::system_clock::now();
        const QString raw = expandedGroupsRaw();
        for (const auto& group : MeetingGroups::group(meetings, searchText_, now)) {
            const bool expanded = MeetingGroups::isExpanded(raw, group.title);
            rows_.push_back({true, group.title, int(group.meetings.size()), expanded, 0});
            if (!expanded)
                continue;
            for (const Meeting* meeting : group.meetings)
                rows_.push_back({false, group.title, 0, true, std::size_t(meeting - meetings.data())});
        }
    }
    endResetModel();
    if (int(rows_.size()) != before)
        emit countChanged();
}

void MeetingListRows::refreshSelection()
{
    if (!rows_.empty())
        emit dataChanged(index(0), index(int(rows_.size()) - 1), {SelectedRole});
}

int MeetingListRows::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant MeetingListRows::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()) || !viewModel_)
        return {};
    const Row& row = rows_[std::size_t(index.row())];
    if (role == KindRole)
        return row.header ? QStringLiteral("header") : QStringLiteral("meeting");
    if (role == FirstInListRole)
        return index.row() == 0;
    if (row.header) {
        switch (role) {
        case TitleRole:
            return row.groupTitle;
        case CountRole:
            return row.count;
        case ExpandedRole:
            return row.expanded;
        default:
            return QVariant(QString());
        }
    }
    const auto& meetings = viewModel_->meetings();
    if (row.meeting >= meetings.size())
        return {};
    const Meeting& m = meetings[row.meeting];
    switch (role) {
    case TitleRole:
        return QString::fromStdString(m.title);
    case MeetingIdRole:
        return QString::fromStdString(m.id.uuidString());
    case TimeTextRole:
        return Format::shortTime(QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(m.date.time_since_epoch()).count()));
    case DurationTextRole:
        return m.duration > 0 ? Format::minutesSeconds(m.duration) : QString();
    case ParticipantsTextRole:
        return m.participants.empty() ? QString() : QString::number(m.participants.size()) + QStringLiteral(" 👥");
    case StatusRole:
        return QString::fromUtf8(toString(m.status).data(), int(toString(m.status).size()));
    case SelectedRole:
        return viewModel_->selectedMeetingID() == m.id;
    case CountRole:
        return 0;
    case ExpandedRole:
        return true;
    default:
        return {};
    }
}

QHash<int, QByteArray> MeetingListRows::roleNames() const
{
    return {{KindRole, "kind"},
            {TitleRole, "title"},
            {CountRole, "groupCount"},
            {ExpandedRole, "expanded"},
            {MeetingIdRole, "meetingId"},
            {TimeTextRole, "timeText"},
            {DurationTextRole, "durationText"},
            {ParticipantsTextRole, "participantsText"},
            {StatusRole, "status"},
            {SelectedRole, "selected"},
            {FirstInListRole, "firstInList"}};
}

} // namespace parlora::ui
