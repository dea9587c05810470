/*
 * Flattens the view model's grouped meetings into header and meeting rows and keeps the view in
 * step with them. computeRows() derives the wanted rows from the meetings, the search text and the
 * stored expansion; rebuild() edits the present rows towards that target, while a new view model
 * replaces them by a reset. Meeting rows hold only a position and an id, so data() reads titles,
 * times and states from the view model at the moment the view asks. Selection and recording
 * changes leave the rows alone and announce just the roles they touch.
 */
#include "app/ui/main/MeetingListRows.h"

#include <QDateTime>

#include <algorithm>
#include <optional>

#include "app/model/AppSettings.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/MeetingSearch.h"
#include "app/shell/RecordingRegistry.h"
#include "app/shell/ShownText.h"
#include "app/ui/detail/DetailLogic.h"
#include "app/ui/kit/Format.h"
#include "app/ui/main/MeetingGroups.h"
#include "app/ui/main/ScreenServices.h"
#include "platform/defaults/UserDefaults.h"

namespace parlora::ui {

MeetingListRows::MeetingListRows(QObject* parent) : KeyedListModel(parent) {}

void MeetingListRows::setViewModel(MeetingListViewModel* viewModel)
{
    if (viewModel == viewModel_)
        return;
    // The handles belong to the view model followed until now; were they kept, its signals would
    // still rebuild and announce rows that come from another one.
    for (auto& c : connections_)
        disconnect(c);
    connections_.clear();
    viewModel_ = viewModel;
    if (viewModel_) {
        // The same ids can come back with new titles or durations, which a comparison of rows
        // can't show, hence the true.
        connections_.push_back(connect(viewModel_, &MeetingListViewModel::meetingsChanged, this, [this] {
            rebuild(true);
            emit meetingCountChanged();
        }));
        connections_.push_back(
            connect(viewModel_, &MeetingListViewModel::selectedMeetingIDChanged, this, [this] { refreshSelection(); }));
        connections_.push_back(
            connect(viewModel_->recordings(), &RecordingRegistry::recordingChanged, this, [this] { refreshRecordings(); }));
    }
    // Another list: nothing of the rows before stays.
    const int before = int(rows_.size());
    // A reset, not rebuild(): the positions in the old rows count into the former view model's
    // list.
    reset(computeRows());
    if (int(rows_.size()) != before)
        emit countChanged();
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
    // An object of another type casts to null, which counts as having no services: every group
    // then shows expanded and toggleGroup() does nothing.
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
    // Only a missing value falls back to the default. A stored text that names no known title
    // leaves all groups collapsed.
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
    // Works from the text in effect, stored or default. With nothing stored, a press on "Gestern"
    // removes it from the four defaults and stores "Diese Woche,Heute,Älter", so the other groups
    // stay open.
    const QString raw = MeetingGroups::toggled(expandedGroupsRaw(), title, !isGroupExpanded(title));
    services_->defaults().set(AppSettings::Key::meetingListExpandedGroups, raw.toStdString());
    rebuild();
}

void MeetingListRows::select(const QString& meetingID)
{
    // Sets nothing in the rows themselves; they are announced when the view model signals
    // selectedMeetingIDChanged.
    if (viewModel_)
        viewModel_->setProperty("selectedMeetingID", meetingID);
}

std::size_t MeetingListRows::RowKey::operator()(const Row& row) const
{
    // A header's group number may equal some meeting's hash. That is harmless, because sameKey()
    // compares the header flag before anything else.
    return row.header ? std::size_t(row.group) : std::hash<Uuid>()(row.meetingID);
}

std::vector<MeetingListRows::Row> MeetingListRows::computeRows() const
{
    std::vector<Row> rows;
    if (!viewModel_)
        return rows;
    const auto& meetings = viewModel_->meetings();
    const QString raw = expandedGroupsRaw();
    const QStringList& titles = MeetingGroups::titles();
    for (const MeetingGroup& group : viewModel_->groupMeetings(searchText_.toStdString())) {
        const QString title = QString::fromUtf8(group.title.data(), qsizetype(group.title.size()));
        const bool expanded = MeetingGroups::isExpanded(raw, title);
        // The header is added even when collapsed, and its count is that of the meetings the
        // search left in the group. A title outside titles() gets group -1, for which data()
        // returns an empty title.
        rows.push_back({true, int(titles.indexOf(title)), int(group.meetings.size()), expanded, 0, {}});
        if (!expanded)
            continue;
        // The group is read from the last row before the new one is added: first the header, then
        // the meeting just before, which carries the same number. The subtraction needs each
        // pointer to point into the view model's own meetings list, as it turns the pointer into a
        // position there.
        for (const Meeting* meeting : group.meetings)
            rows.push_back({false, rows.back().group, 0, true, std::size_t(meeting - meetings.data()), meeting->id});
    }
    return rows;
}

void MeetingListRows::reset(std::vector<Row> rows)
{
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void MeetingListRows::rebuild(bool meetingsChanged)
{
    // Count and first row are noted before reshape() edits rows_; the first row is copied because
    // a reference would not survive the edits.
    const int before = int(rows_.size());
    std::vector<Row> target = computeRows();
    const std::optional<Row> oldFirst = rows_.empty() ? std::nullopt : std::optional(rows_.front());

    // Rows that stay read the meetings through their new places from here on, so the view reads
    // the right meeting while rows around them come and go. A meeting moves only when its date
    // changes group or the list is re-sorted.
    const bool stepwise = reshape<RowKey>(rows_, target, [](Row& row, const Row& next) { row.meeting = next.meeting; });
    if (stepwise) {
        // The kept rows take their new values; the view hears of those that changed.
        std::vector<bool> changed(rows_.size(), false);
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            Row& row = rows_[i];
            const Row& next = target[i];
            // Must be compared before the row is overwritten below. Collapsing a group changes its
            // header's expanded flag, so that header is announced, while kept meeting rows stay
            // silent unless the meetings changed.
            changed[i] = row.header ? (row.count != next.count || row.expanded != next.expanded) : meetingsChanged;
            row = next;
        }
        announce(changed);
        // FirstInListRole depends on position and not on a row's values, so the comparison above
        // misses it. If "Heute" appears above "Gestern", row 0 gains the flag and "Gestern", found
        // again by its key further down, has to lose it. An old first row that is gone needs no
        // signal.
        if (oldFirst && (rows_.empty() || !rows_.front().sameKey(*oldFirst))) {
            if (!rows_.empty())
                emit dataChanged(index(0), index(0), {FirstInListRole});
            for (std::size_t i = 0; i < rows_.size(); ++i)
                if (rows_[i].sameKey(*oldFirst)) {
                    emit dataChanged(index(int(i)), index(int(i)), {FirstInListRole});
                    break;
                }
        }
    }
    // Compared with the count from before the edits, so a change that swaps rows one for one emits
    // nothing here.
    if (int(rows_.size()) != before)
        emit countChanged();
}

void MeetingListRows::refreshSelection()
{
    // Announces the whole range, which covers both the row that lost the selection and the one
    // that gained it. An empty model has no valid first and last index to name.
    if (!rows_.empty())
        emit dataChanged(index(0), index(int(rows_.size()) - 1), {SelectedRole});
}

void MeetingListRows::refreshRecordings()
{
    // Both roles depend on isInterrupted(), which can change for a meeting without the meeting
    // list changing.
    if (!rows_.empty())
        emit dataChanged(index(0), index(int(rows_.size()) - 1), {ToneRole, StatusNoteRole});
}

int MeetingListRows::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant MeetingListRows::data(const QModelIndex& index, int role) const
{
    // The view model is a QPointer and turns null when the object is deleted, while rows_ may
    // still hold rows; these then read as empty.
    if (!index.isValid() || index.row() >= int(rows_.size()) || !viewModel_)
        return {};
    const Row& row = rows_[std::size_t(index.row())];
    if (role == KindRole)
        return row.header ? QStringLiteral("header") : QStringLiteral("meeting");
    // Answered before the split below, as headers and meetings both have it.
    if (role == FirstInListRole)
        return index.row() == 0;
    if (row.header) {
        switch (role) {
        case TitleRole:
            return MeetingGroups::titles().value(row.group);
        case CountRole:
            return row.count;
        case ExpandedRole:
            return row.expanded;
        default:
            // A header leaves the meeting's texts empty (the view's rows take texts, not undefined).
            return role > Qt::UserRole ? QVariant(QString()) : QVariant();
        }
    }
    const auto& meetings = viewModel_->meetings();
    // Rows keep positions and not copies, so one that lies past the end of the current list yields
    // nothing instead of reading outside it.
    if (row.meeting >= meetings.size())
        return {};
    const Meeting& m = meetings[row.meeting];
    switch (role) {
    case TitleRole:
        return ShownText::line(m.title);
    case MeetingIdRole:
        return QString::fromStdString(m.id.uuidString());
    case TimeTextRole:
        // The date goes through milliseconds since the epoch, the form QDateTime takes; finer
        // fractions are cut off.
        return Format::shortTime(QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(m.date.time_since_epoch()).count()));
    case DurationTextRole:
        return m.duration > 0 ? Format::minutesSeconds(m.duration) : QString();
    case ParticipantsTextRole:
        return m.participants.empty() ? QString() : QString::number(m.participants.size()) + QStringLiteral(" 👥");
    case ToneRole:
        return detail::statusTone(m.status, viewModel_->recordings()->isInterrupted(m));
    case StatusNoteRole:
        return viewModel_->recordings()->isInterrupted(m) ? detail::statusText(m.status, true) : QString();
    case SelectedRole:
        return viewModel_->selectedMeetingID() == m.id;
    // Headers own these two roles; a meeting row answers with the same fixed values computeRows()
    // gives it.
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
            {ToneRole, "tone"},
            {StatusNoteRole, "statusNote"},
            {SelectedRole, "selected"},
            {FirstInListRole, "firstInList"}};
}

} // namespace parlora::ui
