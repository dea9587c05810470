/*
 * Turns the view model's meetings into the rows of a searchable list. The static functions do the
 * filtering and the excerpts on plain data; the setters and the view model's meetingsChanged
 * signal all end in rebuild(), which runs them again and hands the new rows to the list. What the
 * list reports about itself, such as its tags and its empty text, is worked out on reading, and
 * resultsChanged tells QML to read it again.
 */
#include "app/ui/main/SearchModel.h"

#include <QDateTime>

#include <algorithm>
#include <set>

#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ShownText.h"
#include "app/ui/kit/Format.h"

namespace parlora::ui {
namespace {

QString lowered(const std::string& text)
{
    return QString::fromStdString(text).toLower();
}

QString joinedTranscript(const Transcript& transcript)
{
    // Segments are joined with a space so that a phrase running over a segment border is still
    // found: "next" and "week" match "next week".
    std::string joined;
    for (std::size_t i = 0; i < transcript.segments.size(); ++i) {
        if (i > 0)
            joined += ' ';
        joined += transcript.segments[i].text;
    }
    return QString::fromStdString(joined);
}

// The first `count` characters (code points) of a text.
QString firstCharacters(const QString& text, int count)
{
    // Counting in UTF-32 keeps a character outside the basic plane, such as an emoji, from being
    // cut between its two UTF-16 halves.
    const QList<uint> scalars = text.toUcs4();
    if (scalars.size() <= count)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()), count);
}

} // namespace

SearchModel::SearchModel(QObject* parent) : KeyedListModel(parent) {}

QStringList SearchModel::allTags(const std::vector<Meeting>& meetings)
{
    // The set both drops duplicates and gives the sorted order that the returned list keeps.
    std::set<QString> tags;
    for (const Meeting& m : meetings)
        for (const std::string& tag : m.tags)
            tags.insert(QString::fromStdString(tag));
    return QStringList(tags.begin(), tags.end());
}

// The query must already be lower case, since only the meeting's side is lowered here. The title
// comes first and the joined transcript is built only when the title does not match.
bool SearchModel::matches(const Meeting& meeting, const QString& q)
{
    if (lowered(meeting.title).contains(q))
        return true;
    if (meeting.transcript && joinedTranscript(*meeting.transcript).toLower().contains(q))
        return true;
    if (meeting.summary) {
        if (lowered(meeting.summary->tldr).contains(q))
            return true;
        for (const ActionItem& item : meeting.summary->actionItems)
            if (lowered(item.description).contains(q))
                return true;
    }
    return std::any_of(meeting.tags.begin(), meeting.tags.end(), [&](const std::string& t) { return lowered(t).contains(q); });
}

// The first matching segment wins, then the short summary. A match in the title, a tag, an action
// item or across two segments yields no excerpt, so a listed meeting can have none.
std::optional<QString> SearchModel::snippet(const Meeting& meeting, const QString& q)
{
    if (meeting.transcript)
        for (const TranscriptSegment& segment : meeting.transcript->segments) {
            const QString text = QString::fromStdString(segment.text);
            if (text.toLower().contains(q))
                return QStringLiteral("… ") + firstCharacters(text, 140) + QStringLiteral(" …");
        }
    if (meeting.summary && lowered(meeting.summary->tldr).contains(q))
        return QString::fromStdString(meeting.summary->tldr);
    return std::nullopt;
}

// The pointers returned point into the given vector and hold only while it is neither changed nor
// destroyed.
std::vector<const Meeting*> SearchModel::results(const std::vector<Meeting>& meetings, const QString& query,
                                                 const QString& selectedTag)
{
    // A tag no meeting carries any more filters nothing: otherwise the list would stay empty with
    // its chip gone and no way back.
    const bool tagKnown = !selectedTag.isEmpty() && allTags(meetings).contains(selectedTag);
    const std::string tag = selectedTag.toStdString();
    const QString q = query.toLower();
    std::vector<const Meeting*> list;
    for (const Meeting& m : meetings) {
        if (tagKnown && std::find(m.tags.begin(), m.tags.end(), tag) == m.tags.end())
            continue;
        // Tag and query must both hold; an empty query lets every meeting through that passed the
        // tag check.
        if (!query.isEmpty() && !matches(m, q))
            continue;
        list.push_back(&m);
    }
    return list;
}

QObject* SearchModel::viewModelObject() const
{
    return viewModel_;
}

void SearchModel::setViewModelObject(QObject* viewModel)
{
    // An object of another type becomes null here and is treated like having no view model.
    auto* vm = qobject_cast<MeetingListViewModel*>(viewModel);
    if (vm == viewModel_)
        return;
    // Without this the former view model would go on triggering rebuilds after it was replaced.
    disconnect(connection_);
    viewModel_ = vm;
    if (viewModel_)
        connection_ = connect(viewModel_, &MeetingListViewModel::meetingsChanged, this, &SearchModel::rebuild);
    // The rows are renewed before the signal, so whoever reacts to it already reads the new
    // results.
    rebuild();
    emit viewModelChanged();
}

void SearchModel::setQuery(const QString& query)
{
    if (query == query_)
        return;
    query_ = query;
    rebuild();
    emit queryChanged();
}

void SearchModel::setSelectedTag(const QString& tag)
{
    if (tag == selectedTag_)
        return;
    selectedTag_ = tag;
    rebuild();
    emit selectedTagChanged();
}

QString SearchModel::effectiveTag() const
{
    return viewModel_ && allTags().contains(selectedTag_) ? selectedTag_ : QString();
}

QStringList SearchModel::allTags() const
{
    return viewModel_ ? allTags(viewModel_->meetings()) : QStringList();
}

void SearchModel::chooseTag(const QString& tag)
{
    // A press on the tag that filters now clears it: "work" pressed once selects it, pressed again
    // leaves no tag.
    setSelectedTag(tag.isEmpty() || tag == effectiveTag() ? QString() : tag);
}

void SearchModel::select(const QString& meetingID)
{
    if (viewModel_)
        viewModel_->setProperty("selectedMeetingID", meetingID);
}

void SearchModel::rebuild()
{
    std::vector<Row> target;
    if (viewModel_) {
        const QString lowered = query_.toLower();
        for (const Meeting* m : results(viewModel_->meetings(), query_, selectedTag_)) {
            // An empty query skips snippet(), because every text contains the empty string and
            // each meeting would otherwise show its first segment.
            Row row{m->id, ShownText::line(m->title),
                    Format::dateTime(QDateTime::fromMSecsSinceEpoch(
                        std::chrono::duration_cast<std::chrono::milliseconds>(m->date.time_since_epoch()).count())),
                    query_.isEmpty() ? QString() : snippet(*m, lowered).value_or(QString()), {}};
            // A row carries at most four tags: of six, the first four are shown, each with a
            // leading "#".
            for (std::size_t i = 0; i < m->tags.size() && i < 4; ++i)
                row.tags.append(QStringLiteral("#") + QString::fromStdString(m->tags[i]));
            target.push_back(std::move(row));
        }
    }
    follow<RowKey>(rows_, std::move(target));
    // Sent even when the rows stay equal, because the tag list or the effective tag may have
    // changed without them.
    emit resultsChanged();
}

QString SearchModel::emptyText() const
{
    if (!rows_.empty())
        return {};
    if (!viewModel_ || viewModel_->meetings().empty())
        return QStringLiteral("Noch keine Meetings");
    return QStringLiteral("Keine Meetings gefunden");
}

int SearchModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant SearchModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const Row& row = rows_[std::size_t(index.row())];
    switch (role) {
    case MeetingIdRole:
        return QString::fromStdString(row.meetingID.uuidString());
    case TitleRole:
        return row.title;
    case DateTextRole:
        return row.dateText;
    case SnippetRole:
        return row.snippet;
    case TagsRole:
        return row.tags;
    default:
        return {};
    }
}

QHash<int, QByteArray> SearchModel::roleNames() const
{
    return {{MeetingIdRole, "meetingId"}, {TitleRole, "title"}, {DateTextRole, "dateText"}, {SnippetRole, "snippet"},
            {TagsRole, "tags"}};
}

} // namespace parlora::ui
