#include "platform/audio/PulseConnection.h"

#include "platform/audio/AudioError.h"

#include <cstdlib>

#include <unistd.h>

#include "platform/foundation/RuntimeFolder.h"

namespace platform {

namespace {

void signalLoop(pa_context*, void* mainloop)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

} // namespace

PulseConnection::PulseConnection(const std::string& clientName)
{
    const std::optional<std::string> cookie = ownCookieFile();
    if (cookie && connect(clientName, cookie->c_str())) return;
    // A server that wants the person's own cookie (one reached over the network, one of another
    // user's) refused ours: libpulse finds the person's, as it does for any client.
    if (!connect(clientName, nullptr)) {
        const std::string failure = "Cannot connect to the sound server: " + lastError();
        release();
        throw AudioError(AudioError::Kind::deviceUnavailable, failure);
    }
}

std::optional<std::string> PulseConnection::ownCookieFile()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    // libpulse writes a cookie where the one it finds is short, following links: only in a folder
    // nobody else may enter, where nobody else can have put one there.
    if (!whyNotPrivate(runtime, ::geteuid()).empty()) return std::nullopt;
    // A folder of its own: libpulse makes it private (0700), and would make any other so.
    return std::string(runtime) + "/parlora-sound-server/cookie";
}

bool PulseConnection::connect(const std::string& clientName, const char* cookieFile)
{
    release();
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) throw AudioError(AudioError::Kind::deviceUnavailable, "Cannot create the sound-server main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), clientName.c_str());
    if (!context_) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
        throw AudioError(AudioError::Kind::deviceUnavailable, "Cannot create a sound-server context");
    }
    // libpulse reads the cookie it authenticates with from the person's settings folder at each
    // connection (and makes one there where there is none), which on a share that stops answering
    // holds the connection, and so the start of a recording, for as long. A server on this machine
    // that runs as this user takes the client by its credentials, whatever the cookie: one of our own
    // in the runtime folder, which is memory, does for it. The cookie named by the environment (and
    // the display's) still comes first, as for any client.
    if (cookieFile && pa_context_load_cookie_from_file(context_, cookieFile) < 0) cookieFile = nullptr;
    pa_context_set_state_callback(context_, signalLoop, mainloop_);
    std::string failure;
    bool refused = false;
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        failure = "Cannot start the sound-server main loop";
    } else {
        PulseLock lock(*this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            failure = "Cannot connect to the sound server: " + lastError();
        } else {
            for (;;) {
                const auto state = pa_context_get_state(context_);
                if (state == PA_CONTEXT_READY) break;
                if (!PA_CONTEXT_IS_GOOD(state)) {
                    refused = pa_context_errno(context_) == PA_ERR_ACCESS;
                    failure = "Cannot connect to the sound server: " + lastError();
                    break;
                }
                pa_threaded_mainloop_wait(mainloop_);
            }
        }
    }
    if (failure.empty()) return true;
    // Refused: with our cookie, the caller tries again with the person's.
    if (refused) return false;
    release();
    throw AudioError(AudioError::Kind::deviceUnavailable, failure);
}

PulseConnection::~PulseConnection()
{
    release();
}

void PulseConnection::release()
{
    if (context_) {
        lock();
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
        unlock();
    }
    if (mainloop_) {
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
}

void PulseConnection::await(pa_operation* operation) const
{
    if (!operation) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop_);
    pa_operation_unref(operation);
}

std::string PulseConnection::lastError() const
{
    return pa_strerror(pa_context_errno(context_));
}

} // namespace platform
