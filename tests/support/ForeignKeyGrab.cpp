/*
 * Parses the combination, connects to the display and grabs the key; a step that fails leaves its
 * text in `reason_`, which stays empty on success. Xlib's error handler is process-wide and takes
 * no user data, so the refusal travels through `grabError`.
 */
#include "tests/support/ForeignKeyGrab.h"

#include <atomic>
#include <sstream>
#include <vector>

#include <X11/Xlib.h>

namespace testsupport {

namespace {

std::atomic<int> grabError{0};

// Replaces Xlib's default handler, which would end the process on a refused grab.
int noteError(Display*, XErrorEvent* event) {
    grabError = event->error_code;
    return 0;
}

} // namespace

ForeignKeyGrab::ForeignKeyGrab(const std::string& display, const std::string& combination) {
    std::vector<std::string> parts;
    std::istringstream split(combination);
    for (std::string part; std::getline(split, part, '+');) parts.push_back(part);
    if (parts.empty()) {
        reason_ = "no key in \"" + combination + "\"";
        return;
    }
    unsigned modifiers = 0;
    // "ctrl+shift+r" gives three parts: the first two become ControlMask | ShiftMask, the last is
    // the key.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "ctrl") modifiers |= ControlMask;
        else if (parts[i] == "shift") modifiers |= ShiftMask;
        else if (parts[i] == "alt") modifiers |= Mod1Mask;
        else {
            reason_ = "unknown modifier \"" + parts[i] + "\"";
            return;
        }
    }
    Display* x = XOpenDisplay(display.c_str());
    if (!x) {
        reason_ = "the X display " + display + " cannot be opened";
        return;
    }
    // Kept before the key lookup, so the destructor closes the connection after that early return
    // too.
    display_ = x;
    const KeySym keysym = XStringToKeysym(parts.back().c_str());
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(x, keysym);
    if (keycode == 0) {
        reason_ = "no key \"" + parts.back() + "\" on the display's keyboard";
        return;
    }
    // Errors of earlier requests go to the previous handler.
    XSync(x, False);
    grabError = 0;
    const auto previous = XSetErrorHandler(noteError);
    XGrabKey(x, keycode, modifiers, DefaultRootWindow(x), True, GrabModeAsync, GrabModeAsync);
    // XGrabKey only queues its request; this round trip brings any error while noteError is
    // installed.
    XSync(x, False);
    XSetErrorHandler(previous);
    if (grabError != 0) reason_ = "the grab of " + combination + " was refused (X error " + std::to_string(grabError) + ")";
}

ForeignKeyGrab::~ForeignKeyGrab() {
    // Closing the connection releases the grab.
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

} // namespace testsupport
