#include "app/services/speech/InstallElsewhereWatch.h"

#include <exception>
#include <utility>

#include "app/services/common/UiThread.h"
#include "conversion/fetch/ModelInstallError.h"
#include "platform/log/Log.h"

namespace parlora {

InstallElsewhereWatch::InstallElsewhereWatch(std::chrono::milliseconds interval, QThreadPool& pool)
    : interval_(interval), pool_(pool) {}

void InstallElsewhereWatch::start(Probe probe) {
    std::jthread ended;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->watching || state_->closed) return;
        // The timer of a watch that ended has nothing left to do but return.
        ended = std::move(timer_);
        const std::uint64_t watch = ++state_->watch;
        state_->watching = true;
        state_->stop = std::stop_source();
        state_->probe = std::make_shared<const Probe>(std::move(probe));
        timer_ = std::jthread([state = state_, watch, interval = interval_, &pool = pool_](std::stop_token own) {
            waitAndHand(own, state, watch, interval, pool);
        });
    }
    platform::Log::parlora("Models: another program installs the model; looking again every " +
                           std::to_string(interval_.count()) + " ms");
}

void InstallElsewhereWatch::stop() {
    std::jthread timer;
    std::stop_source stop;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->watching = false;
        ++state_->watch;
        stop = state_->stop;
        timer = std::move(timer_);
    }
    stop.request_stop();
    state_->wake.notify_all();
    if (timer.joinable()) timer.join();
    std::unique_lock lock(state_->mutex);
    // Stopped from the load at work: it ends when it returns, and its pool's owner waits for that.
    if (state_->lookingOn == std::this_thread::get_id()) return;
    // A look still queued finds the watch ended and touches nothing of the probe.
    state_->settled.wait(lock, [this] { return !state_->lookingOn; });
}

bool InstallElsewhereWatch::watching() const {
    std::lock_guard lock(state_->mutex);
    return state_->watching;
}

void InstallElsewhereWatch::waitAndHand(std::stop_token own, const std::shared_ptr<State>& state, std::uint64_t watch,
                                        std::chrono::milliseconds interval, QThreadPool& pool) {
    std::unique_lock lock(state->mutex);
    const auto current = [&] { return state->watch == watch && state->watching; };
    for (;;) {
        state->wake.wait_for(lock, own, interval, [&] { return !current(); });
        if (own.stop_requested() || !current()) return;
        // A load of the look before is still at work.
        if (state->looking) continue;
        state->looking = true;
        lock.unlock();
        UiThread::start(pool, [state, watch] { look(state, watch); });
        lock.lock();
    }
}

void InstallElsewhereWatch::look(const std::shared_ptr<State>& state, std::uint64_t watch) {
    std::shared_ptr<const Probe> probe;
    std::stop_token stop;
    {
        std::lock_guard lock(state->mutex);
        if (state->watch != watch || !state->watching) {
            state->looking = false;
            return;
        }
        state->lookingOn = std::this_thread::get_id();
        probe = state->probe;
        stop = state->stop.get_token();
    }
    bool ended = true;
    try {
        if (stop.stop_requested() || (probe->wanted && !probe->wanted())) {
            // A stop or another choice ends the watch.
        } else if (const bool placed = probe->placed(); !placed && probe->heldElsewhere()) {
            ended = false;
        } else {
            platform::Log::parlora(placed ? "Models: the other program placed the model; loading it"
                                          : "Models: the other program's install ended without the model; installing it here");
            probe->load(stop);
        }
    } catch (const ModelInstallError& error) {
        // A third program took it up in between: wait for that one too.
        ended = error.kind() != ModelInstallError::Kind::installedElsewhere;
    } catch (...) {
        // The load reported its failure where loads do.
    }
    {
        std::lock_guard lock(state->mutex);
        state->looking = false;
        state->lookingOn.reset();
        if (ended && state->watch == watch) state->watching = false;
    }
    state->settled.notify_all();
    state->wake.notify_all();
}

} // namespace parlora
