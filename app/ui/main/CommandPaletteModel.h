#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <variant>
#include <vector>

#include "app/model/Uuid.h"

namespace parlora {
class MeetingListViewModel;
}

namespace parlora::ui {

// The command palette's list and keys: eight fixed actions and the first 20 meetings, narrowed by
// the query (lower-cased substring of the title), a highlighted row moved by the arrow keys and
// run by Return. Running an action talks to the view model and asks the root view, through the
// two signals, to switch the section and to close the palette.
// Thread rule: the UI thread.
class CommandPaletteModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* viewModel READ viewModelObject WRITE setViewModelObject NOTIFY viewModelChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(int selection READ selection NOTIFY selectionChanged)
    Q_PROPERTY(int count READ rowCountValue NOTIFY countChanged)
    // The one quiet line where no action matches the query.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY countChanged)

public:
    enum Role { TitleRole = Qt::UserRole + 1, SymbolRole, ActionIdRole, HighlightedRole };

    struct OpenMeeting {
        Uuid id;
        QString title;
    };
    struct JumpToSection {
        int section;
    };
    struct StartRecording {};
    struct OpenSettings {};
    using Action = std::variant<StartRecording, OpenSettings, JumpToSection, OpenMeeting>;

    static constexpr int meetingLimit = 20;

    explicit CommandPaletteModel(QObject* parent = nullptr);

    void setViewModel(MeetingListViewModel* viewModel);
    QObject* viewModelObject() const;
    void setViewModelObject(QObject* viewModel);

    QString query() const { return query_; }
    void setQuery(const QString& query);
    int selection() const { return selection_; }

    // The current list, computed afresh from the view model and the query.
    std::vector<Action> actions() const;
    static QString title(const Action& action);
    static QString symbolName(const Action& action);
    // "meeting-<UUID>", "section-<case>", "rec", "settings".
    static QString actionId(const Action& action);

    QString emptyText() const { return rows_.empty() ? QStringLiteral("Keine Treffer") : QString(); }
    Q_INVOKABLE void moveUp();
    Q_INVOKABLE void moveDown();
    // Return: runs the highlighted row when there is one.
    Q_INVOKABLE void activate();
    // A click: runs that row (the highlight does not move first).
    Q_INVOKABLE void perform(int row);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void viewModelChanged();
    void queryChanged();
    void selectionChanged();
    void countChanged();
    void jumpRequested(int section);
    void closeRequested();

private:
    void rebuild();
    void setSelection(int selection);
    void run(const Action& action);
    int rowCountValue() const { return int(rows_.size()); }

    QPointer<MeetingListViewModel> viewModel_;
    QMetaObject::Connection meetingsConnection_;
    QString query_;
    int selection_ = 0;
    std::vector<Action> rows_;
};

} // namespace parlora::ui
