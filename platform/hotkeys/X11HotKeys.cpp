#include "platform/hotkeys/X11HotKeys.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace platform {

namespace {

// Xlib reports a refused grab through the process's error handler; grabs are serialised so the
// handler knows whose request failed. BadAccess: another client holds the combination.
std::mutex grabMutex;
std::atomic<bool> grabFailed{false};
std::atomic<bool> grabHeldByAnother{false};

int recordGrabError(Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess || event->error_code == BadValue || event->error_code == BadWindow)
        grabFailed = true;
    if (event->error_code == BadAccess) grabHeldByAnother = true;
    return 0;
}

// Xlib hands a broken connection (the X server ended) to one handler for the whole process, whose
// default, and the one Qt sets, prints and calls exit() on the thread that met it: for a connection
// of these keys that is their reader, while every other thread of the program runs on, and the
// program died in libc's exit handlers (two threads in exit() at once, the other Qt's own) instead of
// ending by its quit road. The connections of these keys are given up instead; any other
// connection goes to the handler that was there before.
std::mutex ownDisplaysMutex;
std::vector<Display*> ownDisplays;
XIOErrorHandler otherDisplaysHandler = nullptr;

int onBrokenConnection(Display* display) {
    {
        std::lock_guard lock(ownDisplaysMutex);
        // Xlib calls the display's exit handler next, which marks it lost and returns.
        if (std::find(ownDisplays.begin(), ownDisplays.end(), display) != ownDisplays.end()) return 0;
    }
    return otherDisplaysHandler ? otherDisplaysHandler(display) : 0;
}

void takeBrokenConnectionsOf(Display* display) {
    std::lock_guard lock(ownDisplaysMutex);
    // Once, after the toolkit has set its own handler for its connection, which stays in charge of it.
    static const bool installed = [] {
        otherDisplaysHandler = XSetIOErrorHandler(onBrokenConnection);
        return true;
    }();
    (void)installed;
    ownDisplays.push_back(display);
}

void forgetBrokenConnectionsOf(Display* display) {
    std::lock_guard lock(ownDisplaysMutex);
    std::erase(ownDisplays, display);
}

} // namespace

struct X11HotKeys::State {
    OnPressed onPressed;
    Display* display = nullptr;
    std::mutex displayMutex; // Xlib calls from grab() and the reader thread
    int wakePipe[2] = {-1, -1};
    struct Grab {
        unsigned keycode;
        unsigned modifiers;
        std::uint32_t id;
    };
    std::vector<Grab> grabs;
    std::thread reader;
    // The X server went away: the connection is given up (see onBrokenConnection); the program learns
    // of the display's end from its own connection to it.
    std::atomic<bool> lost{false};

    static void connectionLost(Display*, void* state) { static_cast<State*>(state)->lost = true; }

    void read() {
        const int fd = ConnectionNumber(display);
        for (;;) {
            if (lost) return;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            struct Press {
                std::uint32_t id;
                std::uint32_t time;
            };
            std::vector<Press> pressed;
            {
                std::lock_guard lock(displayMutex);
                while (!lost && XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if (event.type != KeyPress) continue;
                    const unsigned relevant = event.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
                    for (const Grab& grab : grabs)
                        if (grab.keycode == event.xkey.keycode && grab.modifiers == relevant)
                            pressed.push_back({grab.id, std::uint32_t(event.xkey.time)});
                }
            }
            for (const Press& press : pressed) onPressed(press.id, press.time);
        }
    }
};

X11HotKeys::X11HotKeys(OnPressed onPressed, const std::string& display)
    : state_(std::make_unique<State>()) {
    state_->onPressed = std::move(onPressed);
    state_->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!state_->display) return;
    if (::pipe2(state_->wakePipe, O_CLOEXEC) != 0) {
        XCloseDisplay(state_->display);
        state_->display = nullptr;
        return;
    }
    XSetIOErrorExitHandler(state_->display, &State::connectionLost, state_.get());
    takeBrokenConnectionsOf(state_->display);
    XSelectInput(state_->display, DefaultRootWindow(state_->display), KeyPressMask);
    state_->reader = std::thread([state = state_.get()] { state->read(); });
}

X11HotKeys::~X11HotKeys() { release(); }

void X11HotKeys::release() {
    if (!state_->display) return;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(state_->wakePipe[1], &byte, 1);
    state_->reader.join();
    std::lock_guard lock(state_->displayMutex);
    // A connection that met its end is left as it is: Xlib's close of it waits forever on a lock of
    // its own. The server that held its grabs is gone; the process keeps a closed socket. One the
    // reader had not read to its end yet is seen ended here.
    char next = 0;
    if (::recv(ConnectionNumber(state_->display), &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0) state_->lost = true;
    if (!state_->lost) XCloseDisplay(state_->display);
    forgetBrokenConnectionsOf(state_->display);
    state_->display = nullptr;
    state_->grabs.clear();
    ::close(state_->wakePipe[0]);
    ::close(state_->wakePipe[1]);
}

bool X11HotKeys::isConnected() const { return state_->display != nullptr && !state_->lost; }

X11HotKeys::Grab X11HotKeys::grab(const std::string& keysymName, std::uint32_t modifiers, std::uint32_t id) {
    if (!state_->display || state_->lost) return Grab::noDisplay;
    const KeySym keysym = XStringToKeysym(keysymName.c_str());
    if (keysym == NoSymbol) return Grab::unknownKey;
    std::lock_guard lock(state_->displayMutex);
    Display* display = state_->display;
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode == 0) return Grab::unknownKey;
    unsigned mask = 0;
    if (modifiers & shift) mask |= ShiftMask;
    if (modifiers & control) mask |= ControlMask;
    if (modifiers & alt) mask |= Mod1Mask;
    if (modifiers & super) mask |= Mod4Mask;

    std::lock_guard grabLock(grabMutex);
    grabFailed = false;
    grabHeldByAnother = false;
    XSync(display, False);
    const auto previous = XSetErrorHandler(recordGrabError);
    const Window root = DefaultRootWindow(display);
    // NumLock (Mod2) and CapsLock change the state the server compares; each combination is a grab.
    for (const unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(display, keycode, mask | locks, root, True, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (state_->lost) return Grab::noDisplay;
    if (grabFailed) {
        for (const unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XUngrabKey(display, keycode, mask | locks, root);
        XFlush(display);
        return grabHeldByAnother ? Grab::heldByAnother : Grab::refused;
    }
    state_->grabs.push_back({keycode, mask, id});
    return Grab::grabbed;
}

} // namespace platform
