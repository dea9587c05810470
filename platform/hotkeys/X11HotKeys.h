#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// System-wide key combinations on an X11 session: each is grabbed on the root window of a display
// connection of its own, so it reaches us while another program has the focus. Presses are read on a
// thread of this object and handed to `onPressed` there with the X server's time of the press (ms of
// the monotonic clock, 32 bits, as Xorg and Xvfb keep it); the caller moves them to its own thread.
// Without an X11 display (a Wayland-only or headless session) every grab fails; once the X server
// has gone away the reader ends and every grab fails, and the process goes on (Xlib would end it).
// Thread rule: grab() and release() from one thread; onPressed runs on the object's own thread.
class X11HotKeys {
public:
    enum Modifier : std::uint32_t { shift = 1u << 0, control = 1u << 2, alt = 1u << 3, super = 1u << 6 };

    using OnPressed = std::function<void(std::uint32_t id, std::uint32_t serverTime)>;

    // `display`: the X display name; empty: $DISPLAY.
    explicit X11HotKeys(OnPressed onPressed, const std::string& display = {});
    ~X11HotKeys();
    X11HotKeys(const X11HotKeys&) = delete;
    X11HotKeys& operator=(const X11HotKeys&) = delete;

    bool isConnected() const;
    // How a grab went: taken, or why not.
    enum class Grab { grabbed, noDisplay, unknownKey, heldByAnother, refused };
    // Ends the reader and closes the display connection, which lets every grab go; grabs fail from
    // then on. The destructor does it too; safe to call twice.
    void release();
    // Grabs the key with the keysym name ("r", "h", "F5") and the modifiers, also with NumLock and
    // CapsLock on. Fails when there is no display, the key is unknown, another program holds the
    // combination (with any of those locks: the server answers BadAccess), or the server refuses it
    // otherwise. Waits for the server as long as a grab takes (two round trips), however it ends.
    Grab grab(const std::string& keysymName, std::uint32_t modifiers, std::uint32_t id);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace platform
