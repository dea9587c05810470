#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace parlora {

// Waits out another program's install of a model that this program's install was refused for
// (ModelInstallError installedElsewhere), so that "another program installs it" does not outlive that
// install: every interval it looks whether the model has been placed, or whether the other install
// ended without placing it, and then loads the model (in the latter case installing it here).
// Thread rule: any thread; the watch runs on a thread of its own, which stop() and the destructor join.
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

    explicit InstallElsewhereWatch(std::chrono::milliseconds interval) : interval_(interval) {}
    ~InstallElsewhereWatch() { stop(); }
    InstallElsewhereWatch(const InstallElsewhereWatch&) = delete;
    InstallElsewhereWatch& operator=(const InstallElsewhereWatch&) = delete;

    // Starts watching; nothing happens while a watch runs (a load of the watch that is refused again
    // goes on watching by itself).
    void start(Probe probe);
    // Ends the watch and waits for it, a load at work included (the load gets the stop request).
    void stop();
    bool watching() const;

private:
    void run(std::stop_token stop, const Probe& probe);

    std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    bool watching_ = false; // guarded by mutex_
    std::jthread thread_;   // guarded by mutex_
};

} // namespace parlora
