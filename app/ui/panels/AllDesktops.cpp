#include "app/ui/panels/AllDesktops.h"

#include "app/ui/kit/XcbConnection.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/xcb.h>

namespace parlora::ui {

namespace {

// A window manager takes a managed window's hints only as messages to the root window.
void askWindowManager(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t type,
                      const std::array<std::uint32_t, 5>& data)
{
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::memcpy(event.data.data32, data.data(), sizeof event.data.data32);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

constexpr std::uint32_t fromAnApplication = 1;

} // namespace

bool AllDesktops::request(QWindow& window)
{
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return false;
    const auto id = xcb_window_t(window.winId());
    const xcb_atom_t desktopAtom = atomNamed(connection, "_NET_WM_DESKTOP");
    if (desktopAtom == XCB_ATOM_NONE)
        return false;
    const std::uint32_t desktop = allDesktops;
    // A window manager reads the property when it takes the window on; once it has, only a message
    // to the root window moves the window.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktopAtom, XCB_ATOM_CARDINAL, 32, 1, &desktop);
    if (window.isVisible()) {
        askWindowManager(connection, id, desktopAtom, {desktop, fromAnApplication, 0, 0, 0});
        // The same holds for staying above the others, which Qt only writes before the window shows.
        if (window.flags().testFlag(Qt::WindowStaysOnTopHint)) {
            const xcb_atom_t state = atomNamed(connection, "_NET_WM_STATE");
            const xcb_atom_t above = atomNamed(connection, "_NET_WM_STATE_ABOVE");
            constexpr std::uint32_t add = 1;
            if (state != XCB_ATOM_NONE && above != XCB_ATOM_NONE)
                askWindowManager(connection, id, state, {add, above, 0, fromAnApplication, 0});
        }
    }
    xcb_flush(connection);
    return true;
}

} // namespace parlora::ui
