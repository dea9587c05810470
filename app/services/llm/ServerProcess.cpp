#include "app/services/llm/ServerProcess.h"

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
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
    mutable std::mutex mutex;
    mutable std::condition_variable exited;
    std::optional<int> status;

    ~State() {
        if (pidfd >= 0) close(pidfd);
    }
    void signal(int sig) const {
        std::lock_guard lock(mutex);
        if (!status && pidfd >= 0) sendSignal(pidfd, sig);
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
    // Reap the process the moment it ends; its status is kept for waitForExit().
    std::thread([state] {
        int status = 0;
        while (waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(state->mutex);
            state->status = status;
        }
        state->exited.notify_all();
    }).detach();
    return std::shared_ptr<ServerProcess>(new ServerProcess(state));
}

ServerProcess::~ServerProcess() = default;

pid_t ServerProcess::pid() const { return state_->pid; }

bool ServerProcess::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return !state_->status.has_value();
}

void ServerProcess::terminate(std::chrono::milliseconds grace) {
    state_->signal(SIGTERM);
    std::thread([state = state_, grace] {
        std::unique_lock lock(state->mutex);
        if (state->exited.wait_for(lock, grace, [&] { return state->status.has_value(); })) return;
        lock.unlock();
        state->signal(SIGKILL);
    }).detach();
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    state_->exited.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
    return state_->status;
}

} // namespace parlora
