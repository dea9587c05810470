#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/model/Meeting.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/ui/kit/KeyedListModel.h"

namespace parlora::ui {

// What the two dashboards list: the action items and the decisions of every summary, newest
// meeting first (meetings of one date keep the view model's order), each meeting's entries in
// stored order. A search keeps an entry when its lower-cased subject holds the lower-cased search
// text, composed and decomposed spellings alike; the text is taken as typed (blanks count).
// Thread rule: any thread (pure functions).
struct DashboardRows {
    enum class Filter { open, completed, all };

    struct ActionRow {
        const Meeting* meeting;
        const ActionItem* item;
    };
    struct DecisionRow {
        const Meeting* meeting;
        std::size_t index; // the decision's position in the meeting's summary
    };

    // The meetings newest first; equal dates keep their order.
    static std::vector<const Meeting*> byDateNewestFirst(const std::vector<Meeting>& meetings);
    // Whether `subject` holds `search`, letter case and normal form ignored; an empty search holds.
    static bool matches(const QString& subject, const QString& search);
    // The subject is "description assignee title" (no assignee: an empty field).
    static std::vector<ActionRow> actionRows(const std::vector<Meeting>& meetings, Filter filter, const QString& search);
    // Only the decision text is searched.
    static std::vector<DecisionRow> decisionRows(const std::vector<Meeting>& meetings, const QString& search);
    // "open", "completed", "all"; anything else is none.
    static std::optional<Filter> filterFromRaw(const QString& raw);
};

// The action-item dashboard's list over a view model. A change of the meetings (a recording's start,
// a processing step, a rename) inserts, removes and changes only the rows it touches, so the list keeps
// its place and the card under the pointer. A card's actions name the item they were shown for, never
// a row's place, which may have moved meanwhile.
// Thread rule: the UI thread.
class ActionItemsModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::MeetingListViewModel* viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
    // "open" (the start), "completed" or "all".
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The one quiet line shown where no row passes; empty while rows are shown.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY emptyTextChanged)

public:
    enum Role { ItemIDRole = Qt::UserRole + 1, MeetingIDRole, DescriptionRole, AssigneeRole, CompletedRole,
                MeetingTitleRole, DateTextRole };

    explicit ActionItemsModel(QObject* parent = nullptr) : KeyedListModel(parent) {}

    MeetingListViewModel* viewModel() const { return viewModel_; }
    void setViewModel(MeetingListViewModel* viewModel);
    QString filter() const { return filter_; }
    void setFilter(const QString& filter);
    QString search() const { return search_; }
    void setSearch(const QString& search);
    int count() const { return int(rows_.size()); }
    QString emptyText() const;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count(); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The item `itemID` of the meeting `meetingID`; one gone meanwhile changes nothing.
    Q_INVOKABLE void toggle(const QString& meetingID, const QString& itemID);
    Q_INVOKABLE void remove(const QString& meetingID, const QString& itemID);
    // Selects the meeting in the view model and returns its id (empty for a meeting gone meanwhile).
    Q_INVOKABLE QString openMeeting(const QString& meetingID);

signals:
    void viewModelChanged();
    void filterChanged();
    void searchChanged();
    void countChanged();
    void emptyTextChanged();

private:
    struct Row {
        Uuid meetingID;
        ActionItem item;
        int twin = 0; // earlier items of the same id in the meeting (a hand-edited file may repeat one)
        QString title;
        Date date;

        bool operator==(const Row&) const = default;
    };
    struct RowKey {
        std::size_t operator()(const Row& row) const;
        bool operator()(const Row& a, const Row& b) const
        {
            return a.meetingID == b.meetingID && a.item.id == b.item.id && a.twin == b.twin;
        }
    };
    void rebuild();

    QPointer<MeetingListViewModel> viewModel_;
    QString filter_ = QStringLiteral("open");
    QString search_;
    std::vector<Row> rows_;
};

// The decision log's list over a view model. Each card knows which of its meeting's decisions it
// shows (the how-manieth of that text), so deleting one card removes that decision only, not its twins
// of the same text. Like the action items, a change of the meetings touches only the rows it changes.
// Thread rule: the UI thread.
class DecisionLogModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlora::MeetingListViewModel* viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The one quiet line shown where no entry passes; empty while entries are shown.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY emptyTextChanged)

public:
    // EntryKeyRole: which decision the card shows, for remove().
    enum Role { TextRole = Qt::UserRole + 1, MeetingIDRole, MeetingLineRole, EntryKeyRole };

    explicit DecisionLogModel(QObject* parent = nullptr) : KeyedListModel(parent) {}

    MeetingListViewModel* viewModel() const { return viewModel_; }
    void setViewModel(MeetingListViewModel* viewModel);
    QString search() const { return search_; }
    void setSearch(const QString& search);
    int count() const { return int(rows_.size()); }
    QString emptyText() const;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count(); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The decision a card with this entry key shows; one gone meanwhile changes nothing.
    Q_INVOKABLE void remove(const QString& entryKey);
    Q_INVOKABLE QString openMeeting(const QString& meetingID);

signals:
    void viewModelChanged();
    void searchChanged();
    void countChanged();
    void emptyTextChanged();

private:
    struct Row {
        Uuid meetingID;
        std::string text;
        int twin = 0; // earlier decisions of the same text in the meeting
        QString title;
        Date date;

        bool operator==(const Row&) const = default;
        QString entryKey() const;
    };
    struct RowKey {
        std::size_t operator()(const Row& row) const;
        bool operator()(const Row& a, const Row& b) const
        {
            return a.meetingID == b.meetingID && a.twin == b.twin && a.text == b.text;
        }
    };
    void rebuild();

    QPointer<MeetingListViewModel> viewModel_;
    QString search_;
    std::vector<Row> rows_;
};

} // namespace parlora::ui
