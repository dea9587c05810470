#pragma once

class QWindow;

namespace parlora::ui {

// Puts a top-level window on every virtual desktop: on X11 its _NET_WM_DESKTOP becomes 0xFFFFFFFF
// (set on the window before it is mapped, asked of the window manager once it is, together with
// staying above the others where the window's flags ask for it), elsewhere nothing happens.
// Creates the window's platform window when it has none yet.
// Thread rule: the UI thread.
struct AllDesktops {
    static constexpr unsigned int allDesktops = 0xFFFFFFFFu;
    // True when the request went out (an X11 display); false on any other platform.
    static bool request(QWindow& window);
};

} // namespace parlora::ui
