/*
 * Watches the application's X11 events for the window manager's close request and, while a modal
 * window is up, turns one for another top-level window into a queued close() of that window. The
 * constructor looks up the two atoms the filter compares with and installs it; the destructor
 * takes it out again.
 */
#include "app/ui/kit/BlockedWindowClose.h"

#include "app/ui/kit/XcbConnection.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/xcb.h>

namespace parlora::ui {

BlockedWindowClose::BlockedWindowClose()
{
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return;
    protocols_ = atomNamed(connection, "WM_PROTOCOLS");
    deleteWindow_ = atomNamed(connection, "WM_DELETE_WINDOW");
    // Without both atoms no request could be recognised: active_ stays false, and the destructor
    // removes nothing.
    if (protocols_ == XCB_ATOM_NONE || deleteWindow_ == XCB_ATOM_NONE)
        return;
    qGuiApp->installNativeEventFilter(this);
    active_ = true;
}

BlockedWindowClose::~BlockedWindowClose()
{
    if (active_ && qGuiApp)
        qGuiApp->removeNativeEventFilter(this);
}

bool BlockedWindowClose::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != QByteArrayLiteral("xcb_generic_event_t"))
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks an event sent by another client: 0xa1 & 0x7f gives 0x21, a client
    // message.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    if (client->format != 32 || client->type != protocols_ || client->data.data32[0] != deleteWindow_)
        return false;
    // Without a modal window Qt closes the window itself; the modal window's own close is its own.
    QWindow* modal = QGuiApplication::modalWindow();
    if (!modal)
        return false;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        // The handle is checked before winId(), which would create a native window where there is
        // none.
        if (window == modal || !window->handle() || window->winId() != client->window)
            continue;
        // Its closing handler may end the modal window: not from within the event's delivery.
        QMetaObject::invokeMethod(window, [window = QPointer<QWindow>(window)] {
            if (window)
                window->close();
        }, Qt::QueuedConnection);
        return true;
    }
    return false;
}

} // namespace parlora::ui
