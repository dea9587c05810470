#pragma once

#include <string>

namespace testsupport {

// Asks the window manager of `display` to close `window`, as its close button, a pager or a taskbar
// do (_NET_CLOSE_WINDOW to the root window): the manager then asks the program with
// WM_DELETE_WINDOW. Returns false where the display cannot be opened.
bool askWindowManagerToClose(const std::string& display, unsigned long window);

} // namespace testsupport
