#pragma once

#include <functional>
#include <string>

namespace parlora::ui {

// The X server ending under the running program (the session ended, the display's server was
// killed). Qt's xcb platform meets the broken connection on the UI thread, says "The X11 connection
// broke" and calls exit() right there, while the sound server's, the writer's and the workers'
// threads run on: the process died in libc's exit handlers, and a running recording was neither
// stopped nor kept. Qt says so before it exits, so its warning is where the program steps in: on the
// UI thread, once the connection is broken, `onLost` runs with what Qt said, and ends the process by
// the quit road; it never returns. Elsewhere than on X11 nothing changes.
// Thread rule: one object at a time, made and destroyed on the UI thread after the application;
// `onLost` runs on the UI thread.
class DisplayLoss {
public:
    using OnLost = std::function<void(const std::string& said)>;

    explicit DisplayLoss(OnLost onLost);
    ~DisplayLoss();
    DisplayLoss(const DisplayLoss&) = delete;
    DisplayLoss& operator=(const DisplayLoss&) = delete;

    // Whether the application's X connection is broken now (false off X11).
    static bool connectionBroken();

private:
    OnLost onLost_;
    bool entered_ = false;

    friend struct DisplayLossWatch;
};

} // namespace parlora::ui
