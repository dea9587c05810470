/*
 * Flattens the summaries of a meeting list into sorted, searched rows and keeps two list models in
 * step with them. A changed view model, filter or search text and the view model's meetingsChanged
 * all end in rebuild(), which works out the whole wanted list anew and hands it to follow() with a
 * key that tells which rows are the same. The rows own copies, since the pointers the row
 * functions return reach into the view model's meetings and are used only within one rebuild.
 * Actions come back from a card as text, are resolved against the view model as it stands then,
 * and change the view model, not the rows.
 */
#include "app/ui/dashboards/DashboardRows.h"

#include <algorithm>
#include <map>
#include <utility>

#include <QDateTime>
#include <QLocale>

#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ShownText.h"
#include "app/ui/kit/Format.h"

namespace parlora::ui {
namespace {

// Composed once more at the end because lower-casing can itself yield a letter plus a combining
// mark; matches() compares code units, so both sides must end in one form. "Ä" typed as A with
// U+0308 and a plain "ä" both become U+00E4.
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

// Mixes a further hash into a running one. The shifted seed makes the order of the parts count; a
// plain XOR would give 0 for two equal hashes and the same result for swapped ones.
std::size_t combined(std::size_t seed, std::size_t hash)
{
    return seed ^ (hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::optional<Uuid> idFrom(const QString& text)
{
    return Uuid::fromString(text.toStdString());
}

// Selects the meeting in the view model; its id, or empty for a meeting gone meanwhile.
QString selected(MeetingListViewModel* viewModel, const QString& meetingID)
{
    const auto id = idFrom(meetingID);
    // The order matters: the id is dereferenced only once it is known to hold a value. A null view
    // model, an unreadable id and a meeting that is gone all give the same empty answer and leave
    // the selection as it was.
    if (!viewModel || !id || !viewModel->findMeeting(*id))
        return {};
    viewModel->setSelectedMeetingID(*id);
    return QString::fromStdString(id->uuidString());
}

} // namespace

// The pointers reach into `meetings`, so they hold only while the caller keeps that vector alive
// and unchanged.
std::vector<const Meeting*> DashboardRows::byDateNewestFirst(const std::vector<Meeting>& meetings)
{
    std::vector<const Meeting*> sorted;
    sorted.reserve(meetings.size());
    for (const Meeting& m : meetings)
        sorted.push_back(&m);
    // The strict > makes equal dates compare as equal, which is what lets the stable sort keep
    // their order; with >= the comparison would break the rules of std::stable_sort.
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
            // Without a search the subject is not put together at all, which spares three string
            // conversions for each item.
            if (!search.isEmpty()) {
                // The fields are joined by blanks, so a search may run across them: "prüfen anna"
                // finds the description "Budget prüfen" assigned to "Anna". Without an assignee
                // two blanks stand between description and title.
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
        // The index counts all decisions of the summary, not only the matching ones: where just
        // the third of three matches, the row carries 2. rebuild() reads the text back through it.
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
    // Cuts every connection from the old view model to this model, so its later changes no longer
    // rebuild these rows. The QPointer is null here if that view model has been destroyed
    // meanwhile.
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
    // A text that filterFromRaw() does not know is dropped without a signal and the former filter
    // stays.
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

// Hashes the same three fields that the equality of RowKey compares, as equal keys must have equal
// hashes. Title, date and the item's other fields stay out of both: an item ticked off or reworded
// is the same row with new content, not another row.
std::size_t ActionItemsModel::RowKey::operator()(const Row& row) const
{
    return combined(combined(std::hash<Uuid>()(row.meetingID), std::hash<Uuid>()(row.item.id)), std::size_t(row.twin));
}

void ActionItemsModel::rebuild()
{
    // Taken before follow() changes rows_, which count() reads.
    const int before = count();
    std::vector<Row> target;
    if (viewModel_) {
        const auto filter = DashboardRows::filterFromRaw(filter_).value_or(DashboardRows::Filter::open);
        // Numbers the rows that share meeting and item id: the post-increment gives the first 0,
        // the second 1. Without it two such rows would have one key.
        std::map<std::pair<Uuid, Uuid>, int> seen;
        for (const auto& r : DashboardRows::actionRows(viewModel_->meetings(), filter, search_))
            target.push_back({r.meeting->id, *r.item, seen[{r.meeting->id, r.item->id}]++, ShownText::line(r.meeting->title),
                              r.meeting->date});
    }
    follow<RowKey>(rows_, std::move(target));
    if (before != count())
        emit countChanged();
    // Sent even when the count stays the same: with no rows before and after, a new search text or
    // filter still changes the line.
    emit emptyTextChanged();
}

// The search goes before the filter: with "completed" chosen and a search that finds nothing, the
// line names the search text.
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
        // The day is that of the local time zone: a meeting at 23:30 UTC shows the next day's date
        // on a machine one hour ahead.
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

// The row is not touched here; it shows the new state once the view model reports its change and
// rebuild() runs.
void ActionItemsModel::toggle(const QString& meetingID, const QString& itemID)
{
    const auto meeting = idFrom(meetingID);
    const auto item = idFrom(itemID);
    if (viewModel_ && meeting && item)
        viewModel_->toggleActionItem(*meeting, *item);
}

void ActionItemsModel::remove(const QString& meetingID, const QString& itemID)
{
    const auto meeting = idFrom(meetingID);
    const auto item = idFrom(itemID);
    if (viewModel_ && meeting && item)
        viewModel_->deleteActionItem(*meeting, *item);
}

QString ActionItemsModel::openMeeting(const QString& meetingID)
{
    return selected(viewModel_, meetingID);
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

// The text is part of the key, unlike in the action items, since a decision has no id. A reworded
// decision is therefore a new row.
std::size_t DecisionLogModel::RowKey::operator()(const Row& row) const
{
    return combined(combined(std::hash<Uuid>()(row.meetingID), std::hash<std::string>()(row.text)), std::size_t(row.twin));
}

// The text comes last because it may hold slashes itself, while the id and the number hold none:
// "id/1/Plan A/B" can only mean twin 1 of "Plan A/B". Two rows of the list thus never share a key.
QString DecisionLogModel::Row::entryKey() const
{
    return QString::fromStdString(meetingID.uuidString()) + QLatin1Char('/') + QString::number(twin) + QLatin1Char('/') +
           QString::fromStdString(text);
}

void DecisionLogModel::rebuild()
{
    const int before = count();
    std::vector<Row> target;
    if (viewModel_) {
        // Decisions of the same text in a meeting pass the search together or not at all, so the
        // number given here equals the count of earlier twins in the summary, whatever the search.
        // remove() relies on that.
        std::map<std::pair<Uuid, std::string>, int> seen;
        for (const auto& r : DashboardRows::decisionRows(viewModel_->meetings(), search_)) {
            const std::string& text = r.meeting->summary->decisions[r.index];
            target.push_back({r.meeting->id, text, seen[{r.meeting->id, text}]++, ShownText::line(r.meeting->title),
                              r.meeting->date});
        }
    }
    follow<RowKey>(rows_, std::move(target));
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
    case EntryKeyRole:
        return row.entryKey();
    default:
        return {};
    }
}

QHash<int, QByteArray> DecisionLogModel::roleNames() const
{
    return {{TextRole, "decisionText"}, {MeetingIDRole, "meetingID"}, {MeetingLineRole, "meetingLine"},
            {EntryKeyRole, "entryKey"}};
}

void DecisionLogModel::remove(const QString& entryKey)
{
    if (!viewModel_)
        return;
    // Only the rows of the present list are looked through, so a key that a rebuild has since
    // dropped ends here without effect.
    const auto row = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.entryKey() == entryKey; });
    if (row == rows_.end())
        return;
    const Meeting* meeting = viewModel_->findMeeting(row->meetingID);
    if (!meeting || !meeting->summary)
        return;
    // Where the card's decision stands now: the twin-th of its text.
    const auto& decisions = meeting->summary->decisions;
    // Counts down over equal texts. With decisions A, B, A and twin 1, the first A lowers twin to
    // 0, B leaves it alone because && stops at the text, and the second A is deleted at index 2.
    int twin = row->twin;
    for (std::size_t i = 0; i < decisions.size(); ++i)
        if (decisions[i] == row->text && twin-- == 0) {
            const Row copy = *row; // the view model's change rebuilds the rows
            viewModel_->deleteDecisionAt(copy.meetingID, i, copy.text);
            // Must leave at once: the call above may have changed the list that `decisions` refers
            // to.
            return;
        }
}

QString DecisionLogModel::openMeeting(const QString& meetingID)
{
    return selected(viewModel_, meetingID);
}

} // namespace parlora::ui
