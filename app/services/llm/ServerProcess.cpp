#include "app/services/llm/ServerProcess.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace parlora {

namespace {

// Debian 12's <sys/pidfd.h> declares these without C linkage, so they are called directly.
int openProcessDescriptor(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int sendSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// What the child needs between the clone and the exec, all made beforehand: the child shares this
// process's memory until its exec, and may only make system calls there.
struct ChildStart {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    pid_t parent = -1;
    sigset_t mask{}; // the starting thread's signal mask, the child's from its exec on
    int error = 0;   // why the child could not become the program; 0: it did
};

int becomeProgram(void* argument) {
    ChildStart& start = *static_cast<ChildStart*>(argument);
    // Handlers are this program's code: the child takes the default action until its exec replaces
    // them anyway. Ignored signals stay ignored, as a spawn leaves them.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) {
        start.error = errno;
        ::_exit(127);
    }
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, stream);
    if (null > STDERR_FILENO) ::close(null);
    // The server ends with the program, however the program ends: a kill leaves no orphan holding
    // its models' memory.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        start.error = errno;
        ::_exit(127);
    }
    // The program may have ended before the signal was asked for: nobody is left to serve.
    if (::getppid() != start.parent) ::_exit(127);
    ::sigprocmask(SIG_SETMASK, &start.mask, nullptr);
    ::execve(start.path, start.argv, start.envp);
    start.error = errno;
    ::_exit(127);
}

} // namespace

struct ServerProcess::Command {
    std::string path;
    std::vector<std::string> arguments; // the program's name first
    std::vector<std::string> environment;
};

struct ServerProcess::State {
    pid_t pid = -1;
    int pidfd = -1;
    int wake = -1; // an eventfd: terminate() and the stop rouse the watcher from its poll
    mutable std::mutex mutex;
    mutable std::condition_variable exited;
    std::optional<int> status;
    std::optional<std::chrono::steady_clock::time_point> killAt; // terminate() was asked
    bool killed = false; // SIGKILL sent: the end follows, and is waited for even on a stop
    bool started = false; // start() has come back
    int startError = 0;   // why the process could not be started

    // Starts the process on the calling thread, the one its parent-death signal follows; says
    // whether it runs, and tells launch() either way.
    bool start(const Command& command) {
        std::vector<std::string> arguments = command.arguments, environment = command.environment;
        std::vector<char*> argv, envp;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        ChildStart child{command.path.c_str(), argv.data(), envp.data(), ::getpid(), {}, 0};

        // The child runs on this process's memory until its exec, as a spawn does: no copy of a large
        // process's pages, and none of the fork handlers libraries register.
        constexpr std::size_t stackBytes = 64 * 1024;
        std::vector<std::max_align_t> stack(stackBytes / sizeof(std::max_align_t));
        sigset_t all;
        ::sigfillset(&all);
        // No handler of this program may run on the child's borrowed memory before it resets them.
        ::pthread_sigmask(SIG_SETMASK, &all, &child.mask);
        const pid_t spawned = ::clone(becomeProgram, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
        const int cloneError = errno;
        ::pthread_sigmask(SIG_SETMASK, &child.mask, nullptr);

        int error = spawned < 0 ? cloneError : child.error;
        if (spawned >= 0 && child.error != 0) ::waitpid(spawned, nullptr, 0);
        if (error == 0) {
            pid = spawned;
            pidfd = openProcessDescriptor(spawned);
            wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake < 0) {
                // Without it terminate() could not rouse the watcher: the process is not kept.
                error = errno;
                if (pidfd >= 0) sendSignal(pidfd, SIGKILL);
                else ::kill(spawned, SIGKILL);
                ::waitpid(spawned, nullptr, 0);
            }
        }
        {
            std::lock_guard lock(mutex);
            started = true;
            startError = error;
            if (error != 0) status = 0;
        }
        exited.notify_all();
        return error == 0;
    }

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
    // termination is pending or killed: a process that was not asked to end is then asked by this
    // thread's end, its parent's.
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
    auto command = std::make_shared<Command>();
    for (const auto& [k, v] : env) command->environment.push_back(k + "=" + v);
    command->path = executable.string();
    command->arguments.push_back(command->path);
    command->arguments.insert(command->arguments.end(), arguments.begin(), arguments.end());

    auto state = std::make_shared<State>();
    std::shared_ptr<ServerProcess> process(new ServerProcess(state, std::move(command)));
    {
        std::unique_lock lock(state->mutex);
        state->exited.wait(lock, [&] { return state->started; });
        if (state->startError != 0)
            throw std::system_error(state->startError, std::generic_category(), "cannot start " + executable.string());
    }
    return process;
}

ServerProcess::ServerProcess(std::shared_ptr<State> state, std::shared_ptr<const Command> command)
    : state_(std::move(state)),
      watcher_([state = state_, command = std::move(command)](std::stop_token stop) {
          // The watcher starts the process itself: the parent-death signal the process is given
          // follows the thread that started it, and this one lives as long as the process is ours.
          if (state->start(*command)) state->watch(stop);
      }) {}

ServerProcess::~ServerProcess() {
    // A pending termination is seen through (at most its grace); otherwise the watcher stops now,
    // and its end asks the process to end.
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
