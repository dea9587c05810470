#pragma once

#include <optional>

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWindow>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

class QScreen;

namespace parlora::ui {

// Gives a top-level window its first size and place inside the room its screen has for windows
// (QScreen::availableGeometry: the screen less the panels), with the window manager's frame around
// it: the size it asks for where that fits, else as much as there is. The frame is known only once
// the window manager has framed the window; until then the frame of another framed window of the
// program stands in for it, or an estimate of a title bar. Once the window is first shown, its real
// frame settles the size once more, and a window the window manager placed partly outside the room is
// moved into it. A size the person (or the window manager) gave the window is kept from then on.
//
// In QML, inside the window, in place of its width and height:
//     WindowFit { window: sheet; width: 640; height: 560; minimumWidth: 480; minimumHeight: 320 }
// Thread rule: the UI thread.
class WindowFit : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    // The size the window asks for, and the smallest it can be used at.
    Q_PROPERTY(int width READ width WRITE setWidth NOTIFY wantedChanged)
    Q_PROPERTY(int height READ height WRITE setHeight NOTIFY wantedChanged)
    Q_PROPERTY(int minimumWidth READ minimumWidth WRITE setMinimumWidth NOTIFY wantedChanged)
    Q_PROPERTY(int minimumHeight READ minimumHeight WRITE setMinimumHeight NOTIFY wantedChanged)

public:
    explicit WindowFit(QObject* parent = nullptr);

    // The size rule: `wanted`, made no larger than what `available` leaves for the window inside
    // its `frame`, and never smaller than 1×1. Used for a window's size and for its minimum alike.
    static QSize fitted(QSize wanted, const QRect& available, const QMargins& frame);
    // Where a window at `geometry` (without its frame) lies with its `frame` inside `available`,
    // moved as little as it takes; one larger than the room keeps its top-left corner (and so its
    // title bar) in it.
    static QPoint keptInside(const QRect& geometry, const QRect& available, const QMargins& frame);
    // The frame the window manager puts around `window` before it has done so: that of another
    // window of the program it framed already, else a title bar's and a border's usual size on
    // `window`'s screen; none for a frameless window or where no window manager draws frames.
    static QMargins expectedFrame(const QWindow& window);

    QWindow* window() const { return window_; }
    void setWindow(QWindow* window);
    int width() const { return wanted_.width(); }
    void setWidth(int width);
    int height() const { return wanted_.height(); }
    void setHeight(int height);
    int minimumWidth() const { return minimum_.width(); }
    void setMinimumWidth(int width);
    int minimumHeight() const { return minimum_.height(); }
    void setMinimumHeight(int height);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void windowChanged();
    void wantedChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Gives the window the fitted size and minimum with `frame` around it, while the size is still
    // the fit's.
    void apply(const QMargins& frame);
    // The window has been shown: its real frame settles the size and the place.
    void shown();
    void followScreen(QScreen* screen);
    QRect available() const;
    // The frame the size is fitted to: the window manager's once the window was shown, else the
    // expected one (asked once: it may make a window to ask the platform).
    QMargins currentFrame();

    QPointer<QWindow> window_;
    QPointer<QScreen> screen_;
    QSize wanted_{-1, -1};
    QSize minimum_{0, 0};
    // The size the fit gave the window last; another one is the person's.
    QSize applied_;
    QMargins frame_;
    std::optional<QMargins> expected_;
    bool wasShown_ = false;
};

} // namespace parlora::ui
