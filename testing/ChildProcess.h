#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// Where a child's output goes and which of our descriptors it keeps, where not as this process has them.
struct ChildStreams {
    // Takes the child's standard output and error (a test reads it back for its failure message).
    std::filesystem::path outputFile;
    // Our descriptor (value) that the child finds under a number of its own (key), such as the
    // write end of a pipe the child reports on.
    std::map<int, int> descriptors;
};

// A server or tool started by a test as a real process; terminated (then killed) on destruction.
class ChildProcess {
public:
    // Starts `argv[0]` (a path, or a name looked up in PATH) with `extraEnv` added to this
    // process's environment. Throws when the program cannot be started.
    explicit ChildProcess(std::vector<std::string> argv,
                          std::map<std::string, std::string> extraEnv = {},
                          const ChildStreams& streams = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // "runs", "exited with status <n>" or "ended by signal <n>", for messages.
    std::string state();
    // Sends SIGTERM, waits up to `grace`, then SIGKILL. Returns the exit status (or -signal).
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// Polls until something accepts TCP connections on 127.0.0.1:port; false after `timeout`.
bool waitForLoopbackPort(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// The directory holding the project's built tools (fake servers, model generator).
std::string toolPath(const std::string& name);

} // namespace testsupport
