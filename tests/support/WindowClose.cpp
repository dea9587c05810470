/*
 * Sends one close request over a short-lived X connection of its own, to the root window, where
 * the window manager listens for it.
 */
#include "tests/support/WindowClose.h"

#include <X11/Xlib.h>

namespace testsupport {

bool askWindowManagerToClose(const std::string& display, unsigned long window) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(connection, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; // from a pager: what a person asked for
    XSendEvent(connection, DefaultRootWindow(connection), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    // Waits until the server has processed the request, so that it is delivered before the
    // connection closes.
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

} // namespace testsupport
