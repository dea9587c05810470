#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <unistd.h>

namespace parlora {

// Ends the process a set time after the user asked it to quit, whatever still runs then (a hung
// server request, a long processing step). Its thread is its own: destroying the watchdog disarms it
// and joins the thread at once.
// Thread rule: arm and destroy on one thread; the expiry runs on the watchdog's thread.
class ExitWatchdog {
public:
    // What the expiry does; the program ends its process with status 0.
    explicit ExitWatchdog(std::function<void()> expire = [] { ::_exit(0); }) : expire_(std::move(expire)) {}
    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;
    ~ExitWatchdog() = default; // the thread's stop is requested and the thread joined

    // Runs the expiry after `delay` unless the watchdog is gone by then; a second arming does nothing.
    void arm(std::chrono::milliseconds delay) {
        if (thread_.joinable()) return;
        thread_ = std::jthread([this, delay](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any disarmed;
            std::unique_lock lock(mutex);
            disarmed.wait_for(lock, stop, delay, [] { return false; });
            if (!stop.stop_requested()) expire_();
        });
    }
    bool isArmed() const { return thread_.joinable(); }

private:
    std::function<void()> expire_;
    std::jthread thread_; // last: stopped and joined before the expiry it runs goes away
};

} // namespace parlora
