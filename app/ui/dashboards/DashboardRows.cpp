#include "app/ui/dashboards/DashboardRows.h"

#include <algorithm>

#include <QDateTime>
#include <QLocale>

#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ShownText.h"
#include "app/ui/kit/Format.h"

namespace parlora::ui {
namespace {

QString folded(const QString& text)
{
    // Composed first: a decomposed umlaut lower-cases to the same letters as the composed one.
    return text.normalized(QString::NormalizationForm_C).toLower().normalized(QString::NormalizationForm_C);
}

QDateTime toQt(Date date)
{
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

} // namespace

std::vector<const Meeting*> DashboardRows::byDateNewestFirst(const std::vector<Meeting>& meetings)
{
    std::vector<const Meeting*> sorted;
    sorted.reserve(meetings.size());
    for (const Meeting& m : meetings)
        sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Meeting* a, const Meeting* b) { return a->date > b->date; });
    return sorted;
}

bool DashboardRows::matches(const QString& subject, const QString& search)
{
    return search.isEmpty() || folded(subject).contains(folded(search));
}

std::vector<DashboardRows::ActionRow> DashboardRows::actionRows(const std::vector<Meeting>& meetings, Filter filter,
                                                                const QString& search)
{
    std::vector<ActionRow> rows;
    for (const Meeting* meeting : byDateNewestFirst(meetings)) {
        if (!meeting->summary)
            continue;
        for (const ActionItem& item : meeting->summary->actionItems) {
            if (filter == Filter::open && item.isCompleted)
                continue;
            if (filter == Filter::completed && !item.isCompleted)
                continue;
            if (!search.isEmpty()) {
                const QString subject = QString::fromStdString(item.description) + QLatin1Char(' ') +
                                        QString::fromStdString(item.assignee.value_or("")) + QLatin1Char(' ') +
                                        QString::fromStdString(meeting->title);
                if (!matches(subject, search))
                    continue;
            }
            rows.push_back({meeting, &item});
        }
    }
    return rows;
}

std::vector<DashboardRows::DecisionRow> DashboardRows::decisionRows(const std::vector<Meeting>& meetings,
                                                                    const QString& search)
{
    std::vector<DecisionRow> rows;
    for (const Meeting* meeting : byDateNewestFirst(meetings)) {
        if (!meeting->summary)
            continue;
        const auto& decisions = meeting->summary->decisions;
        for (std::size_t i = 0; i < decisions.size(); ++i)
            if (matches(QString::fromStdString(decisions[i]), search))
                rows.push_back({meeting, i});
    }
    return rows;
}

std::optional<DashboardRows::Filter> DashboardRows::filterFromRaw(const QString& raw)
{
    if (raw == QLatin1String("open"))
        return Filter::open;
    if (raw == QLatin1String("completed"))
        return Filter::completed;
    if (raw == QLatin1String("all"))
        return Filter::all;
    return std::nullopt;
}

// --- ActionItemsModel ------------------------------------------------------------------------------

void ActionItemsModel::setViewModel(MeetingListViewModel* viewModel)
{
    if (viewModel_ == viewModel)
        return;
    if (viewModel_)
        disconnect(viewModel_, nullptr, this, nullptr);
    viewModel_ = viewModel;
    if (viewModel_)
        connect(viewModel_, &MeetingListViewModel::meetingsChanged, this, &ActionItemsModel::rebuild);
    emit viewModelChanged();
    rebuild();
}

void ActionItemsModel::setFilter(const QString& filter)
{
    if (filter_ == filter || !DashboardRows::filterFromRaw(filter))
        return;
    filter_ = filter;
    emit filterChanged();
    rebuild();
}

void ActionItemsModel::setSearch(const QString& search)
{
    if (search_ == search)
        return;
    search_ = search;
    emit searchChanged();
    rebuild();
}

void ActionItemsModel::rebuild()
{
    const int before = count();
    beginResetModel();
    rows_.clear();
    if (viewModel_) {
        const auto filter = DashboardRows::filterFromRaw(filter_).value_or(DashboardRows::Filter::open);
        for (const auto& r : DashboardRows::actionRows(viewModel_->meetings(), filter, search_))
            rows_.push_back({r.meeting->id, *r.item, ShownText::line(r.meeting->title), r.meeting->date});
    }
    endResetModel();
    if (before != count())
        emit countChanged();
    emit emptyTextChanged();
}

QString ActionItemsModel::emptyText() const
{
    if (count() > 0)
        return {};
    if (!search_.isEmpty())
        return QStringLiteral("Keine Action Items zu „%1“").arg(search_);
    switch (DashboardRows::filterFromRaw(filter_).value_or(DashboardRows::Filter::open)) {
    case DashboardRows::Filter::open: return QStringLiteral("Keine offenen Action Items");
    case DashboardRows::Filter::completed: return QStringLiteral("Keine erledigten Action Items");
    case DashboardRows::Filter::all: break;
    }
    return QStringLiteral("Noch keine Action Items");
}

QVariant ActionItemsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= count())
        return {};
    const Row& row = rows_[std::size_t(index.row())];
    switch (role) {
    case ItemIDRole:
        return QString::fromStdString(row.item.id.uuidString());
    case MeetingIDRole:
        return QString::fromStdString(row.meetingID.uuidString());
    case DescriptionRole:
        return ShownText::paragraph(row.item.description);
    case AssigneeRole:
        return ShownText::line(row.item.assignee.value_or(""));
    case CompletedRole:
        return row.item.isCompleted;
    case MeetingTitleRole:
        return row.title;
    case DateTextRole:
        return Format::german().toString(toQt(row.date).toLocalTime().date(), QStringLiteral("d. MMMM yyyy"));
    default:
        return {};
    }
}

QHash<int, QByteArray> ActionItemsModel::roleNames() const
{
    return {{ItemIDRole, "itemID"},         {MeetingIDRole, "meetingID"},         {DescriptionRole, "itemDescription"},
            {AssigneeRole, "assignee"},     {CompletedRole, "completed"},         {MeetingTitleRole, "meetingTitle"},
            {DateTextRole, "dateText"}};
}

void ActionItemsModel::toggle(int row)
{
    if (!viewModel_ || row < 0 || row >= count())
        return;
    const Row copy = rows_[std::size_t(row)]; // the view model's change rebuilds the rows
    viewModel_->toggleActionItem(copy.meetingID, copy.item.id);
}

void ActionItemsModel::remove(int row)
{
    if (!viewModel_ || row < 0 || row >= count())
        return;
    const Row copy = rows_[std::size_t(row)];
    viewModel_->deleteActionItem(copy.meetingID, copy.item.id);
}

QString ActionItemsModel::openMeeting(int row)
{
    if (!viewModel_ || row < 0 || row >= count())
        return {};
    const Uuid id = rows_[std::size_t(row)].meetingID;
    viewModel_->setSelectedMeetingID(id);
    return QString::fromStdString(id.uuidString());
}

// --- DecisionLogModel ------------------------------------------------------------------------------

void DecisionLogModel::setViewModel(MeetingListViewModel* viewModel)
{
    if (viewModel_ == viewModel)
        return;
    if (viewModel_)
        disconnect(viewModel_, nullptr, this, nullptr);
    viewModel_ = viewModel;
    if (viewModel_)
        connect(viewModel_, &MeetingListViewModel::meetingsChanged, this, &DecisionLogModel::rebuild);
    emit viewModelChanged();
    rebuild();
}

void DecisionLogModel::setSearch(const QString& search)
{
    if (search_ == search)
        return;
    search_ = search;
    emit searchChanged();
    rebuild();
}

void DecisionLogModel::rebuild()
{
    const int before = count();
    beginResetModel();
    rows_.clear();
    if (viewModel_)
        for (const auto& r : DashboardRows::decisionRows(viewModel_->meetings(), search_))
            rows_.push_back({r.meeting->id, r.index, r.meeting->summary->decisions[r.index],
                             ShownText::line(r.meeting->title), r.meeting->date});
    endResetModel();
    if (before != count())
        emit countChanged();
    emit emptyTextChanged();
}

QString DecisionLogModel::emptyText() const
{
    if (count() > 0)
        return {};
    if (!search_.isEmpty())
        return QStringLiteral("Keine Entscheidungen zu „%1“").arg(search_);
    return QStringLiteral("Noch keine Entscheidungen");
}

QVariant DecisionLogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= count())
        return {};
    const Row& row = rows_[std::size_t(index.row())];
    switch (role) {
    case TextRole:
        return ShownText::paragraph(row.text);
    case MeetingIDRole:
        return QString::fromStdString(row.meetingID.uuidString());
    case MeetingLineRole:
        return row.title + QStringLiteral(" · ") + Format::dateTime(toQt(row.date));
    default:
        return {};
    }
}

QHash<int, QByteArray> DecisionLogModel::roleNames() const
{
    return {{TextRole, "decisionText"}, {MeetingIDRole, "meetingID"}, {MeetingLineRole, "meetingLine"}};
}

void DecisionLogModel::remove(int row)
{
    if (!viewModel_ || row < 0 || row >= count())
        return;
    const Row copy = rows_[std::size_t(row)];
    viewModel_->deleteDecisionAt(copy.meetingID, copy.index, copy.text);
}

QString DecisionLogModel::openMeeting(int row)
{
    if (!viewModel_ || row < 0 || row >= count())
        return {};
    const Uuid id = rows_[std::size_t(row)].meetingID;
    viewModel_->setSelectedMeetingID(id);
    return QString::fromStdString(id.uuidString());
}

} // namespace parlora::ui
