#pragma once

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "app/model/Uuid.h"
#include "app/ui/kit/KeyedListModel.h"

namespace parlora {
class MeetingListViewModel;
}

namespace parlora::ui {

class ScreenServices;

// The meeting list as one flat list for a lazily built view: a header row per date group, then,
// while the group is expanded, a row per meeting. Follows the view model's meetings and selection,
// the search text and the stored expansion; a header press toggles and stores it. A change moves,
// inserts and removes only the rows that differ, so the view keeps the rows it has built (a reset
// would rebuild every visible row for each typed letter).
// Thread rule: the UI thread.
class MeetingListRows : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* viewModel READ viewModelObject WRITE setViewModelObject NOTIFY viewModelChanged)
    Q_PROPERTY(QObject* services READ servicesObject WRITE setServicesObject NOTIFY servicesChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(int count READ rowCountValue NOTIFY countChanged)
    // All meetings of the view model, whatever the search.
    Q_PROPERTY(int meetingCount READ meetingCount NOTIFY meetingCountChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1, // "header" or "meeting"
        TitleRole,                   // group title, or the meeting's title verbatim
        CountRole,                   // meetings in the group (headers)
        ExpandedRole,                // headers
        MeetingIdRole,
        TimeTextRole,                // "08:00"
        DurationTextRole,            // "62:05", empty for a duration of 0
        ParticipantsTextRole,        // "3 👥", empty without participants
        ToneRole,                    // the status pill's colour: "recording", "busy", "done", "failed", "interrupted"
        StatusNoteRole,              // "Aufnahme unterbrochen" for a recording cut off, else empty
        SelectedRole,
        FirstInListRole,
    };

    explicit MeetingListRows(QObject* parent = nullptr);

    void setViewModel(MeetingListViewModel* viewModel);
    QObject* viewModelObject() const;
    void setViewModelObject(QObject* viewModel);
    QObject* servicesObject() const;
    void setServicesObject(QObject* services);
    QString searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    int meetingCount() const;

    // The stored expansion text ("meetingListExpandedGroups", default: all four titles).
    QString expandedGroupsRaw() const;
    Q_INVOKABLE bool isGroupExpanded(const QString& title) const;
    // Inverts the group's expansion and stores it.
    Q_INVOKABLE void toggleGroup(const QString& title);
    Q_INVOKABLE void select(const QString& meetingID);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void viewModelChanged();
    void servicesChanged();
    void searchTextChanged();
    void countChanged();
    void meetingCountChanged();

private:
    struct Row {
        bool header = false;
        int group = 0; // index of the group's title
        int count = 0;
        bool expanded = false;
        std::size_t meeting = 0; // index into the view model's list
        Uuid meetingID;

        // A header is its group, a meeting row its meeting.
        bool sameKey(const Row& other) const
        {
            return header == other.header && (header ? group == other.group : meetingID == other.meetingID);
        }
    };
    struct RowKey {
        std::size_t operator()(const Row& row) const;
        bool operator()(const Row& a, const Row& b) const { return a.sameKey(b); }
    };

    // The rows as the view model, the search and the expansion give them now.
    std::vector<Row> computeRows() const;
    // Brings the rows to computeRows() step by step; `meetingsChanged`: the meetings' own values may
    // have changed, so every kept meeting row is announced as changed.
    void rebuild(bool meetingsChanged = false);
    void reset(std::vector<Row> rows);
    void refreshSelection();
    // The program's recording started or ended: a meeting that says it records may be cut off, or no longer.
    void refreshRecordings();
    int rowCountValue() const { return int(rows_.size()); }

    QPointer<MeetingListViewModel> viewModel_;
    QPointer<ScreenServices> services_;
    QString searchText_;
    std::vector<Row> rows_;
    std::vector<QMetaObject::Connection> connections_;
};

} // namespace parlora::ui
