#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QVariantMap>

namespace parlora::ui {

// The lines of a live transcript as the screen lays them out, one row per segment, keyed by the
// segment's id. A new chunk inserts its lines and a changed line (a highlight set) changes in place,
// so the lines already on screen keep their items and their text layout: rebuilding every line for
// each chunk froze the window longer the longer the recording ran.
// Thread rule: the UI thread.
class LiveLinesModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { LineRole = Qt::UserRole + 1 };

    struct Line {
        QString id;
        QVariantMap data; // label, color, timeText, isMic, isHighlighted, text
        bool operator==(const Line&) const = default;
    };

    explicit LiveLinesModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows to `lines`: rows whose id is gone are removed, new ids inserted where they
    // stand, kept ones changed in place. Lines that change their order start the list afresh.
    void setLines(std::vector<Line> lines);
    int count() const { return int(lines_.size()); }
    const Line& line(int index) const { return lines_.at(std::size_t(index)); }

signals:
    void countChanged();

private:
    std::vector<Line> lines_;
};

} // namespace parlora::ui
