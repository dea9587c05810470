#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace parlora {

// A child process the program started and owns: its output is discarded (so it can never block
// on a full pipe), it is reaped as soon as it ends, and signals go through a process descriptor,
// so a recycled process id is never hit. It ends with its owner: the thread of this object's own
// that starts and watches the process is its parent, and the process is sent SIGTERM when that
// thread ends, by the program's end however it comes (a kill included) or by the object's. The
// thread is joined when the object goes: at once for a process still running that was not asked to
// end (which is sent SIGTERM then and runs on unreaped until it obeys), after the grace of a
// termination that is still pending.
// Thread rule: every member may be called from any thread; destroy it on a thread that may wait for
// a pending termination's grace.
class ServerProcess {
public:
    // Starts `executable` with `arguments` and this program's environment with `environment`
    // laid over it, from the object's own thread: the calling thread (a pool's worker that ends soon
    // after) may end without ending the process. Throws std::system_error when it cannot be started.
    static std::shared_ptr<ServerProcess> launch(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& arguments,
                                                 const std::map<std::string, std::string>& environment);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const;
    bool isRunning() const;
    // Sends SIGTERM now and SIGKILL after `grace` unless the process has ended by then; returns at once.
    void terminate(std::chrono::milliseconds grace = std::chrono::seconds(1));
    // The wait status once the process has ended within `timeout`; nothing otherwise.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) const;

    struct State;
    struct Command;

private:
    ServerProcess(std::shared_ptr<State> state, std::shared_ptr<const Command> command);
    std::shared_ptr<State> state_;
    std::jthread watcher_; // last: joined before the state's descriptors are closed
};

} // namespace parlora
