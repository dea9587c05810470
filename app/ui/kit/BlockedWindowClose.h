#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>

namespace parlora::ui {

// The close a window manager asks of a window while a modal window blocks it (its close button, a
// key of the desktop, its menu): Qt drops it, so the main window's close did nothing for as long as
// "Eigene Stimme" was open. Here it is carried out as the window's own close() is, at once, and the
// window's closing handler decides what goes with it (the main window ends the sheet that blocks it).
// X11 only; elsewhere nothing is filtered.
// Thread rule: installed on and called from the UI thread.
class BlockedWindowClose : public QAbstractNativeEventFilter {
public:
    // Filters the application's native events from now on, until it is destroyed.
    BlockedWindowClose();
    ~BlockedWindowClose() override;
    BlockedWindowClose(const BlockedWindowClose&) = delete;
    BlockedWindowClose& operator=(const BlockedWindowClose&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    bool active_ = false;
    unsigned protocols_ = 0;
    unsigned deleteWindow_ = 0;
};

} // namespace parlora::ui
