#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

#include "app/model/Meeting.h"
#include "app/ui/kit/KeyedListModel.h"

namespace parlora {
class MeetingListViewModel;
}

namespace parlora::ui {

// The search section: every meeting whose title, transcript, short summary, action items or tags
// contain the query (letter case ignored), narrowed to a tag; with an excerpt of where it was found.
// A selected tag that no meeting carries any more is ignored, so the list never empties without a
// way back. A change of the meetings inserts, removes and changes only the results it touches, so the
// list keeps its place.
// Thread rule: the UI thread.
class SearchModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* viewModel READ viewModelObject WRITE setViewModelObject NOTIFY viewModelChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(QString selectedTag READ selectedTag WRITE setSelectedTag NOTIFY selectedTagChanged)
    // The tag that filters now: the selected one while some meeting carries it, else empty.
    Q_PROPERTY(QString effectiveTag READ effectiveTag NOTIFY resultsChanged)
    Q_PROPERTY(QStringList allTags READ allTags NOTIFY resultsChanged)
    Q_PROPERTY(int count READ rowCountValue NOTIFY resultsChanged)
    // The one quiet line where nothing is listed: no meetings at all, or none that match.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY resultsChanged)

public:
    enum Role { MeetingIdRole = Qt::UserRole + 1, TitleRole, DateTextRole, SnippetRole, TagsRole };

    explicit SearchModel(QObject* parent = nullptr);

    // Every tag of every meeting once, in plain code-unit order.
    static QStringList allTags(const std::vector<Meeting>& meetings);
    // `lowered` is the query in lower case.
    static bool matches(const Meeting& meeting, const QString& lowered);
    static std::optional<QString> snippet(const Meeting& meeting, const QString& lowered);
    static std::vector<const Meeting*> results(const std::vector<Meeting>& meetings, const QString& query,
                                               const QString& selectedTag);

    QObject* viewModelObject() const;
    void setViewModelObject(QObject* viewModel);
    QString query() const { return query_; }
    void setQuery(const QString& query);
    QString selectedTag() const { return selectedTag_; }
    void setSelectedTag(const QString& tag);
    QString effectiveTag() const;
    QStringList allTags() const;

    // A chip press: the tag, or no tag when it was the selected one; "" selects all.
    QString emptyText() const;
    Q_INVOKABLE void chooseTag(const QString& tag);
    Q_INVOKABLE void select(const QString& meetingID);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void viewModelChanged();
    void queryChanged();
    void selectedTagChanged();
    void resultsChanged();

private:
    // A result as shown.
    struct Row {
        Uuid meetingID;
        QString title;
        QString dateText;
        QString snippet;
        QStringList tags;

        bool operator==(const Row&) const = default;
    };
    struct RowKey {
        std::size_t operator()(const Row& row) const { return std::hash<Uuid>()(row.meetingID); }
        bool operator()(const Row& a, const Row& b) const { return a.meetingID == b.meetingID; }
    };
    void rebuild();
    int rowCountValue() const { return int(rows_.size()); }

    QPointer<MeetingListViewModel> viewModel_;
    QMetaObject::Connection connection_;
    QString query_;
    QString selectedTag_;
    std::vector<Row> rows_;
};

} // namespace parlora::ui
