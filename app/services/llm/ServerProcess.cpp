#include "app/services/llm/ServerProcess.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace parlora {

namespace {

// Debian 12's <sys/pidfd.h> declares these without C linkage, so they are called directly.
int openProcessDescriptor(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int sendSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

} // namespace

struct ServerProcess::State {
    pid_t pid = -1;
    int pidfd = -1;
    int wake = -1; // an eventfd: terminate() and the stop rouse the watcher from its poll
    mutable std::mutex mutex;
    mutable std::condition_variable exited;
    std::optional<int> status;
    std::optional<std::chrono::steady_clock::time_point> killAt; // terminate() was asked
    bool killed = false; // SIGKILL sent: the end follows, and is waited for even on a stop

    ~State() {
        if (pidfd >= 0) close(pidfd);
        if (wake >= 0) close(wake);
    }
    void signal(int sig) const {
        std::lock_guard lock(mutex);
        if (!status && pidfd >= 0) sendSignal(pidfd, sig);
    }
    void rouse() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
    }

    // Reaps the process the moment it ends (its status is kept for waitForExit()) and kills it once a
    // termination's grace has passed. Ends when the process has been reaped, or on `stop` while no
    // termination is pending or killed: a process that was not asked to end is left running.
    void watch(std::stop_token stop) {
        for (;;) {
            int timeoutMs = -1;
            {
                std::lock_guard lock(mutex);
                if (killAt) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*killAt - std::chrono::steady_clock::now());
                    timeoutMs = int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
                } else if (stop.stop_requested() && !killed) {
                    return;
                }
            }
            // Without a process descriptor (an old kernel) the end is looked for every 50 ms.
            if (pidfd < 0 && (timeoutMs < 0 || timeoutMs > 50)) timeoutMs = 50;
            pollfd watched[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(watched, 2, timeoutMs) < 0 && errno != EINTR) return;
            if (watched[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t taken = ::read(wake, &count, sizeof count);
            }
            int waitStatus = 0;
            const pid_t reaped = ::waitpid(pid, &waitStatus, WNOHANG);
            if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
                {
                    std::lock_guard lock(mutex);
                    status = reaped == pid ? waitStatus : 0;
                    killAt.reset();
                }
                exited.notify_all();
                return;
            }
            bool kill = false;
            {
                std::lock_guard lock(mutex);
                if (killAt && std::chrono::steady_clock::now() >= *killAt) {
                    killAt.reset();
                    killed = kill = true;
                }
            }
            if (kill) signal(SIGKILL);
        }
    }
};

std::shared_ptr<ServerProcess> ServerProcess::launch(const std::filesystem::path& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const std::map<std::string, std::string>& environment) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : environment) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

    std::string path = executable.string();
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + path);

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->pidfd = openProcessDescriptor(pid);
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return std::shared_ptr<ServerProcess>(new ServerProcess(state));
}

ServerProcess::ServerProcess(std::shared_ptr<State> state)
    : state_(std::move(state)), watcher_([state = state_](std::stop_token stop) { state->watch(stop); }) {}

ServerProcess::~ServerProcess() {
    // A pending termination is seen through (at most its grace); otherwise the watcher stops now.
    watcher_.request_stop();
    state_->rouse();
}

pid_t ServerProcess::pid() const { return state_->pid; }

bool ServerProcess::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return !state_->status.has_value();
}

void ServerProcess::terminate(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->status) return;
        // A second termination does not put off the first one's kill.
        const auto at = std::chrono::steady_clock::now() + grace;
        if (!state_->killAt || at < *state_->killAt) state_->killAt = at;
    }
    state_->signal(SIGTERM);
    state_->rouse();
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    state_->exited.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
    return state_->status;
}

} // namespace parlora
