#include "app/services/speech/InstallElsewhereWatch.h"

#include <exception>
#include <utility>

#include "conversion/fetch/ModelInstallError.h"
#include "platform/log/Log.h"

namespace parlora {

void InstallElsewhereWatch::start(Probe probe) {
    std::lock_guard lock(mutex_);
    if (watching_) return;
    // A watch that ended has nothing left to do but return.
    if (thread_.joinable()) thread_.join();
    watching_ = true;
    thread_ = std::jthread([this, probe = std::move(probe)](std::stop_token stop) { run(stop, probe); });
}

void InstallElsewhereWatch::stop() {
    std::jthread thread;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    thread.request_stop();
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

bool InstallElsewhereWatch::watching() const {
    std::lock_guard lock(mutex_);
    return watching_;
}

void InstallElsewhereWatch::run(std::stop_token stop, const Probe& probe) {
    platform::Log::parlora("Models: another program installs the model; looking again every " +
                           std::to_string(interval_.count()) + " ms");
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, stop, interval_, [] { return false; });
        }
        if (stop.stop_requested()) break;
        try {
            if (probe.wanted && !probe.wanted()) break;
            const bool placed = probe.placed();
            if (!placed && probe.heldElsewhere()) continue;
            platform::Log::parlora(placed ? "Models: the other program placed the model; loading it"
                                          : "Models: the other program's install ended without the model; installing it here");
            probe.load(stop);
            break;
        } catch (const ModelInstallError& error) {
            // A third program took it up in between: wait for that one too.
            if (error.kind() != ModelInstallError::Kind::installedElsewhere) break;
        } catch (const std::exception&) {
            // The load reported its failure where loads do.
            break;
        }
    }
    std::lock_guard lock(mutex_);
    watching_ = false;
}

} // namespace parlora
