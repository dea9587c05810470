#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>
#include <QSize>
#include <QVariantMap>

class QMouseEvent;
class QQmlEngine;

namespace parlora::ui {

// The tray icon's panel: a small frameless window with `MenuBarView` over the panel's own view
// model, opened and closed by a click on the icon and placed on the screen beside the icon (above
// it when the tray lies at the bottom, below it at the top, beside it on a side panel). It is mapped
// at its final size and place, laid out before it is shown: it never moves or changes its size under
// a pointer that aims at it as it opened. A recording that starts or stops while it is open, and the
// meeting a start adds to its list, leave its size as it is; content that does change it (the
// consent reminder in its place) keeps it beside the icon and on the screen. It closes on Escape, on a click outside it (which a window of the
// program's own under the pointer still gets) and when another window takes the focus.
// Thread rule: the UI thread.
class TrayPanel : public QObject {
    Q_OBJECT

public:
    // `properties` are the view's: "viewModel" (the panel's own), "services" and "app". `engine`
    // must outlive this object.
    TrayPanel(QQmlEngine& engine, const QVariantMap& properties, QObject* parent = nullptr);
    ~TrayPanel() override;

    QQuickWindow* window() const { return window_; }

    // A click on the icon: opens the panel beside `icon` (the icon's screen rectangle; invalid
    // where the tray host does not tell it, and then the pointer at `pointer` stands for it), or
    // closes it when it is open.
    void toggle(const QRect& icon, const QPoint& pointer);
    void hide();

    // Top-left of a panel of `size` beside `anchor`, inside `available` (a screen's area without
    // panels or docks). The panel opens towards the screen's inside: over a tray at the bottom,
    // under one at the top, to the right of one on the left, to the left of one on the right.
    static QPoint panelOrigin(const QRect& anchor, QSize size, const QRect& available);

signals:
    void openRequested();
    void quitRequested();
    // A recent meeting's row was clicked.
    void meetingChosen(const QString& meetingID);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onOpenRequested();
    void onMeetingChosen(const QString& meetingID);
    void onCloseRequested() { hide(); }

private:
    void place();
    // Lays the content out as its first frame would: positioners and layouts lay out only in the
    // frames of a shown window, and the panel's size follows from theirs.
    void layOut();
    void setGrabs(bool grab);
    // Hands a press outside the closed panel on to the program's window under the pointer.
    void passOn(const QMouseEvent& press);

    QPointer<QQuickWindow> window_;
    QRect anchor_;
    // When the panel last closed because the focus went elsewhere: the click on the icon that took
    // the focus must not open it again at once.
    QElapsedTimer closedByFocus_;
};

} // namespace parlora::ui
