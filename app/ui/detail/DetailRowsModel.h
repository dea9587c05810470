#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QVariantMap>

namespace parlora::ui {

// The rows of the detail screen's transcript card for the selected tab, flattened into one list so
// that the whole screen is one lazily built list view: a two-hour transcript creates only the bubbles
// in sight. Row kinds: "segment" (a bubble), "group" (a speaker group's header), "highlight" (a card),
// "highlightsEmpty", "agent" and "chat" (the whole tab in one row).
// Thread rule: the UI thread.
class DetailRowsModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { KindRole = Qt::UserRole + 1, DataRole, IsPlayingRole, FirstRole, LastRole };

    struct Row {
        QString kind;
        QVariantMap data;
        double startTime = -1; // segments: the playing test's range
        double endTime = -1;
        bool playing = false;
    };

    explicit DetailRowsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setRows(std::vector<Row> rows);
    // Marks the bubbles the player is in now; only rows whose look changes are announced.
    void updatePlaying(bool playing, double currentTime);
    int count() const { return int(rows_.size()); }
    const Row& row(int index) const { return rows_.at(std::size_t(index)); }

signals:
    void countChanged();

private:
    std::vector<Row> rows_;
};

} // namespace parlora::ui
