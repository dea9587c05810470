#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

class QThreadPool;

namespace parlora {

// Waits out another program's install of a model that this program's install was refused for
// (ModelInstallError installedElsewhere), so that "another program installs it" does not outlive that
// install: every interval it looks whether the model has been placed, or whether the other install
// ended without placing it, and then loads the model (in the latter case installing it here).
// The looks and the load run on the pool of the program's other model work, below the UI thread's
// priority as that work does (UiThread::start); between looks no worker is held: a timer thread of the
// watch's own only waits out the interval and hands the next look to the pool.
// Thread rule: any thread. stop() and the destructor join the timer thread and wait for a look at work,
// except when called from that look, which then ends when it returns (its pool's owner waits for it).
class InstallElsewhereWatch {
public:
    struct Probe {
        // The model is still the one wanted; a choice changed meanwhile ends the watch. Empty: always.
        std::function<bool()> wanted;
        // The model is complete where this program loads it from.
        std::function<bool()> placed;
        // Another program's install of the model is still at work.
        std::function<bool()> heldElsewhere;
        // Loads the model; throws what a load throws.
        std::function<void(std::stop_token)> load;
    };

    // `pool` must outlive the watch's timer, which stop() ends.
    InstallElsewhereWatch(std::chrono::milliseconds interval, QThreadPool& pool);
    ~InstallElsewhereWatch() { stop(); }
    InstallElsewhereWatch(const InstallElsewhereWatch&) = delete;
    InstallElsewhereWatch& operator=(const InstallElsewhereWatch&) = delete;

    // Starts watching; nothing happens while a watch runs (a load of the watch that is refused again
    // goes on watching by itself) or once the watch was stopped.
    void start(Probe probe);
    // Ends the watch for good (later starts are ignored) and waits for it, a load at work included
    // (the load gets the stop request).
    void stop();
    bool watching() const;

private:
    // What the watch shares with the looks it handed to the pool, which may run after it is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable_any wake; // the timer's
        std::condition_variable settled;  // a look ended
        std::uint64_t watch = 0;          // the number of the latest watch
        bool watching = false;
        bool closed = false;
        bool looking = false;                     // a look is queued or at work
        std::optional<std::thread::id> lookingOn; // the thread of the look at work
        std::stop_source stop;                    // of the watch at work
        std::shared_ptr<const Probe> probe;       // of the watch at work
    };

    static void waitAndHand(std::stop_token own, const std::shared_ptr<State>& state, std::uint64_t watch,
                            std::chrono::milliseconds interval, QThreadPool& pool);
    static void look(const std::shared_ptr<State>& state, std::uint64_t watch);

    std::chrono::milliseconds interval_;
    QThreadPool& pool_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::jthread timer_; // guarded by state_->mutex
};

} // namespace parlora
