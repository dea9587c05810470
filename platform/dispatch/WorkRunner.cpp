/*
 * Drains a shared list of closures on worker threads. runWorker marks its thread as belonging to
 * one list, sleeps until there is work or a stop, and runs closures one at a time through
 * runLogged; runsOn reads that mark.
 */
#include "platform/dispatch/WorkRunner.h"

#include <exception>
#include <string>

#include "platform/log/Log.h"

namespace platform::detail {

namespace {

thread_local const WorkState* workerOf = nullptr;

} // namespace

bool runsOn(const WorkState& state) { return workerOf == &state; }

void runLogged(const std::function<void()>& work, std::string_view executorLabel) {
    try {
        work();
    } catch (const std::exception& error) {
        Log::parlora("uncaught exception in work on '" + std::string(executorLabel) + "': " + error.what(),
                     LogLevel::error);
    } catch (...) {
        Log::parlora("uncaught exception in work on '" + std::string(executorLabel) + "'", LogLevel::error);
    }
}

void runWorker(std::shared_ptr<WorkState> state, std::string label) {
    workerOf = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
        --state->idle;
        // The wait ends with an empty list only on a stop, so closures still pending when the stop
        // arrives are run first.
        if (state->pending.empty())
            return; // stopping and drained
        auto work = std::move(state->pending.front());
        state->pending.pop_front();
        // Running unlocked lets the closure queue more work on the same list and lets other
        // workers take theirs.
        lock.unlock();
        runLogged(work, label);
        work = nullptr; // what the closure captured dies on the worker, before the next one starts
        lock.lock();
    }
}

} // namespace platform::detail
