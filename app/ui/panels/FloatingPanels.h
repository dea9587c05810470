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
// primary screen's available area. The recorder never takes the focus; the overlay does, for its
// question field. Showing an open panel does nothing (it keeps its place, order and meeting);
// closing a closed one does nothing. A panel's own close button closes only that panel.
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

    QQuickWindow* recorder() const { return recorder_; }
    QQuickWindow* overlay() const { return overlay_; }

    // Top-left positions in screen coordinates within a screen's available area (no panels or docks):
    // the recorder 16 from the right and the top, the overlay 20 from the right, 160 below the top.
    static QPoint recorderOrigin(const QRect& available);
    static QPoint overlayOrigin(const QRect& available);

private slots:
    void closeRecorderSlot() { closeRecorder(); }
    void closeOverlaySlot() { closeAgentOverlay(); }

private:
    QQuickWindow* open(const QString& type, const QVariantMap& properties, QSize size, QPoint origin,
                       Qt::WindowFlags extraFlags);
    static void close(QPointer<QQuickWindow>& window);

    QQmlEngine& engine_;
    QPointer<QQuickWindow> recorder_;
    QPointer<QQuickWindow> overlay_;
};

} // namespace parlora::ui
