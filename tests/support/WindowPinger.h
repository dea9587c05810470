#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

// Last: Xlib's names (None, Status, …) are macros.
#include <X11/Xlib.h>

namespace testsupport {

// Pings X windows from a client of its own every `interval`, as a window manager does with
// _NET_WM_PING, and records how long each window took to answer. A toolkit answers a ping from its
// event loop: a window whose UI thread waits (on a disk, say) answers late or not at all. Each ping
// is filed under the phase set when it was sent, so that a test tells which of its steps held the
// window.
// Thread rule: every member from the test's thread; the pings go out and come back on a thread of
// its own.
class WindowPinger {
public:
    using Clock = std::chrono::steady_clock;

    // False when the display cannot be opened.
    WindowPinger(const std::string& display, std::vector<Window> windows,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(100))
        : windows_(std::move(windows)), interval_(interval) {
        display_ = XOpenDisplay(display.c_str());
        if (!display_) return;
        // A pinged window may go at any time (a program's passing windows): Xlib's own handler would
        // end the test's process on the error that a ping to it then gives. The handler is the
        // process's; none of the test's other X clients relies on Xlib's.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        root_ = DefaultRootWindow(display_);
        protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        ping_ = XInternAtom(display_, "_NET_WM_PING", False);
        // The answer goes to the root window, to the clients that listen there for its own changes
        // (Qt sends it so) or its children's (GTK does).
        XSelectInput(display_, root_, StructureNotifyMask | SubstructureNotifyMask);
        XSync(display_, False);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~WindowPinger() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        if (display_) XCloseDisplay(display_);
    }
    WindowPinger(const WindowPinger&) = delete;
    WindowPinger& operator=(const WindowPinger&) = delete;

    bool available() const { return display_ != nullptr; }
    // Sends no more pings and waits up to `grace` for the answers still out, so that the counts and
    // waits read afterwards are final: read while pings go out, the one sent an instant before
    // looks unanswered.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            graceEnd_ = Clock::now() + grace;
        }
        if (thread_.joinable()) thread_.join();
    }
    // The pings sent from now on belong to `phase`.
    void setPhase(const std::string& phase) {
        std::lock_guard lock(mutex_);
        phase_ = phase;
        phases_.push_back(phase);
    }
    // The phases in the order they were set.
    std::vector<std::string> phases() const {
        std::lock_guard lock(mutex_);
        return phases_;
    }
    // The longest wait for an answer of window number `window` (in the order given) in `phase` (all
    // phases where empty), in milliseconds; a ping not answered yet counts with how long it waits now.
    double longestMs(std::size_t window, const std::string& phase = {}) const {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        double longest = 0;
        for (const Ping& ping : pings_) {
            if (ping.window != window || (!phase.empty() && ping.phase != phase)) continue;
            const Clock::time_point end = ping.answeredAt.value_or(now);
            longest = std::max(longest, std::chrono::duration<double, std::milli>(end - ping.sentAt).count());
        }
        return longest;
    }
    // How many pings window number `window` answered, and how many were sent to it.
    std::pair<int, int> answered(std::size_t window) const {
        std::lock_guard lock(mutex_);
        int sent = 0, answered = 0;
        for (const Ping& ping : pings_) {
            if (ping.window != window) continue;
            ++sent;
            answered += ping.answeredAt ? 1 : 0;
        }
        return {answered, sent};
    }

private:
    struct Ping {
        std::size_t window;
        std::string phase;
        Clock::time_point sentAt;
        std::optional<Clock::time_point> answeredAt;
    };

    void run(std::stop_token stop) {
        long sequence = 0;
        for (Clock::time_point next = Clock::now(); !stop.stop_requested();) {
            bool sending = true;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    const bool allAnswered = std::all_of(pings_.begin(), pings_.end(),
                                                         [](const Ping& ping) { return ping.answeredAt.has_value(); });
                    if (allAnswered || Clock::now() >= graceEnd_) return;
                    sending = false;
                }
            }
            if (sending && Clock::now() >= next) {
                next += interval_;
                std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < windows_.size(); ++i) {
                    XEvent event{};
                    event.xclient.type = ClientMessage;
                    event.xclient.window = windows_[i];
                    event.xclient.message_type = protocols_;
                    event.xclient.format = 32;
                    event.xclient.data.l[0] = long(ping_);
                    event.xclient.data.l[1] = CurrentTime;
                    event.xclient.data.l[2] = long(windows_[i]);
                    // The answer is the ping itself, sent back whole: the number finds the ping.
                    event.xclient.data.l[3] = sequence++;
                    XSendEvent(display_, windows_[i], False, NoEventMask, &event);
                    pings_.push_back({i, phase_, Clock::now(), std::nullopt});
                }
                XFlush(display_);
            }
            pollfd ready{ConnectionNumber(display_), POLLIN, 0};
            const auto wait = sending ? std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() : 20;
            ::poll(&ready, 1, int(std::clamp<long long>(wait, 0, 20)));
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != ClientMessage || event.xclient.message_type != protocols_ ||
                    event.xclient.data.l[0] != long(ping_) || event.xclient.window != root_)
                    continue;
                const Clock::time_point at = Clock::now();
                const long number = event.xclient.data.l[3];
                std::lock_guard lock(mutex_);
                // Sent in order of their numbers, one per window and round.
                if (number >= 0 && std::size_t(number) < pings_.size() && !pings_[std::size_t(number)].answeredAt)
                    pings_[std::size_t(number)].answeredAt = at;
            }
        }
    }

    std::vector<Window> windows_;
    std::chrono::milliseconds interval_;
    Display* display_ = nullptr;
    Window root_ = 0;
    Atom protocols_ = 0;
    Atom ping_ = 0;
    mutable std::mutex mutex_;
    std::string phase_;
    std::vector<std::string> phases_;
    std::vector<Ping> pings_;
    bool stopping_ = false;
    Clock::time_point graceEnd_;
    std::jthread thread_;
};

} // namespace testsupport
