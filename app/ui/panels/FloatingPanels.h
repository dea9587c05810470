#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>

#include "app/shell/RecordingPanels.h"

class QQmlEngine;

namespace parlora::ui {

// The two floating panels of a running recording: the recorder and the live-agent overlay, each a
// frameless tool window above all others, on every desktop, placed at the top right of the
// primary screen's available area, moved down (or up) together as far as needed to keep clear of the
// active window's title bar, where its close and maximise buttons are, when the area allows. The
// recorder does not take the focus when it shows, but a click on it gives it the focus, so the
// program's keys (Strg+Q) reach it there; the overlay takes it, for its question field. Showing an
// open panel does nothing (it keeps its place, order and meeting);
// closing a closed one does nothing. A panel's own close button closes only that panel.
// While the main window asks a question (its `questionShown`: the closing question, the quit's
// question, a sheet or dialog of it) the open panels step aside: above every window, they would lie
// over the question's buttons and text wherever the screen is small. They are hidden, their views
// kept, and come back where they were once the question is answered, without taking the focus from
// the window; a panel opened meanwhile comes then, a panel closed meanwhile stays closed.
// Each panel's window is made once and then only shown and hidden: a window made anew for every
// recording brought a render thread and a graphics context of its own each time (two per recording,
// hundreds in a day), and a new view inside the kept window gives each recording a fresh panel.
// Thread rule: the UI thread.
class FloatingPanels : public QObject, public RecordingPanels {
    Q_OBJECT

public:
    static constexpr QSize recorderSize{280, 130};
    static constexpr QSize overlaySize{340, 380};

    // `engine` builds the panels' views and must outlive this object.
    explicit FloatingPanels(QQmlEngine& engine, QObject* parent = nullptr);
    ~FloatingPanels() override;

    void showRecorder(MeetingListViewModel& viewModel) override;
    void closeRecorder() override;
    void showAgentOverlay(MeetingListViewModel& viewModel, const Uuid& meetingID) override;
    void closeAgentOverlay() override;

    // The panel's window while it is shown; null while it is closed.
    QQuickWindow* recorder() const { return recorderShown_ ? recorder_.data() : nullptr; }
    QQuickWindow* overlay() const { return overlayShown_ ? overlay_.data() : nullptr; }

    // Top-left positions in screen coordinates within a screen's available area (no panels or docks):
    // the recorder 16 from the right and the top, the overlay 20 from the right, 160 below the top.
    static QPoint recorderOrigin(const QRect& available);
    static QPoint overlayOrigin(const QRect& available);

    // The window kept clear of when none of the program's windows is active (the main window), and
    // whose questions the panels step aside for.
    void setMainWindow(QWindow* window);
    // The strip of `window` that holds its title bar: the frame's top margin, at least 28 pixels
    // (where the window manager draws no title bar, the window's own top strip).
    static QRect titleBarOf(const QWindow& window);
    // How far to move both panels (as the rectangle `group` covering them) down, or up when the
    // area leaves no room below, so that they keep clear of `titleBar`; 0 when they already do or
    // when no move within `available` would.
    static int clearingShift(const QRect& group, const QRect& titleBar, const QRect& available);

private slots:
    void closeRecorderSlot() { closeRecorder(); }
    void closeOverlaySlot() { closeAgentOverlay(); }
    // Hides the open panels while the main window asks, and shows them again after.
    void followMainWindowsQuestion();

private:
    // Shows the kept `window` with `properties`, making it first where it is not made yet (its close
    // button then reaches `closeSlot`); false when it cannot be built. Without `activates` a showing
    // leaves the focus where it is.
    bool open(QPointer<QQuickWindow>& window, const QString& type, const QVariantMap& properties, QSize size,
              QPoint origin, bool activates, const char* closeSlot);
    void close(QPointer<QQuickWindow>& window, bool& shown);
    // The panels' shift for the active window (or the main window) on the screen's `available` area.
    int shiftFor(const QRect& available) const;
    // Shows `window` again after its stepping aside, where it was, leaving the focus where it is.
    static void comeBack(QQuickWindow& window);

    QQmlEngine& engine_;
    // Kept from their first showing until this object goes, never after the engine their items came
    // from (a running animation would write into them through it).
    QPointer<QQuickWindow> recorder_;
    QPointer<QQuickWindow> overlay_;
    bool recorderShown_ = false;
    bool overlayShown_ = false;
    QPointer<QWindow> mainWindow_;
    QMetaObject::Connection questionConnection_;
    bool steppedAside_ = false;
};

} // namespace parlora::ui
