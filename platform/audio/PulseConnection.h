#pragma once

#include <pulse/pulseaudio.h>

#include <optional>
#include <string>

namespace platform {

// One client connection to the PulseAudio server (PipeWire's PulseAudio server too) on its own
// threaded main loop. Used inside platform/audio only; no public header includes it.
// Thread rule: call lock()/unlock() around every use of context() from outside the loop's thread.
class PulseConnection {
public:
    // Connects without spawning a server. Throws AudioError(deviceUnavailable) naming the reason.
    explicit PulseConnection(const std::string& clientName);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }

    void lock() const { pa_threaded_mainloop_lock(mainloop_); }
    void unlock() const { pa_threaded_mainloop_unlock(mainloop_); }
    // With the lock held: waits until the operation has finished, then releases it.
    void await(pa_operation* operation) const;
    // The server's last error as text.
    std::string lastError() const;

private:
    // Where this process keeps a cookie of its own; none without a runtime folder.
    static std::optional<std::string> ownCookieFile();
    // A fresh connection, authenticated with `cookieFile` (null: the cookie libpulse finds itself).
    // False when the server refused the client, with the context kept for lastError(); throws
    // AudioError(deviceUnavailable) for any other failure, with nothing left.
    bool connect(const std::string& clientName, const char* cookieFile);
    void release();

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Holds the connection's lock for a scope.
class PulseLock {
public:
    explicit PulseLock(const PulseConnection& connection) : connection_(connection) { connection_.lock(); }
    ~PulseLock() { connection_.unlock(); }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

private:
    const PulseConnection& connection_;
};

} // namespace platform
