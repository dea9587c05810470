#include "platform/audio/PulseConnection.h"

#include "platform/audio/AudioError.h"

namespace platform {

namespace {

void signalLoop(pa_context*, void* mainloop)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

} // namespace

PulseConnection::PulseConnection(const std::string& clientName)
{
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) throw AudioError(AudioError::Kind::deviceUnavailable, "Cannot create the sound-server main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), clientName.c_str());
    if (!context_) {
        pa_threaded_mainloop_free(mainloop_);
        throw AudioError(AudioError::Kind::deviceUnavailable, "Cannot create a sound-server context");
    }
    pa_context_set_state_callback(context_, signalLoop, mainloop_);
    std::string failure;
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
                    failure = "Cannot connect to the sound server: " + lastError();
                    break;
                }
                pa_threaded_mainloop_wait(mainloop_);
            }
        }
    }
    if (!failure.empty()) {
        release();
        throw AudioError(AudioError::Kind::deviceUnavailable, failure);
    }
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
