#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdint>
#include <optional>

namespace parlora::ui {

// The stamp of the press (a button's, a touch's or a key's) that the window of a pressed item is
// delivering, noted before the window hands the press to its items: the press handler that runs during the delivery times the press by
// when it was made, however long the busy UI thread took to get to it. Follows the item into
// whichever window shows it.
// Thread rule: the UI thread.
class PressStamp : public QObject {
    Q_OBJECT

public:
    explicit PressStamp(QObject* parent = nullptr);

    // Watches the presses of `surface`'s window from now on, and of each window it moves to; none for
    // no item.
    void follow(QQuickItem* surface);
    // The stamp of the press being delivered; none between a release and the next press, and none
    // until the first press of a newly watched window.
    std::optional<std::uint64_t> stamp() const { return stamp_; }

signals:
    // The item is shown in another window now (none when it has none).
    void windowChanged(QQuickWindow* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(QQuickWindow* window);

    QPointer<QQuickWindow> window_;
    QMetaObject::Connection surfaceConnection_;
    std::optional<std::uint64_t> stamp_;
};

} // namespace parlora::ui
