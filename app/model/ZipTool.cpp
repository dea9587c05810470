#include "app/model/ZipTool.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace parlora::zipexport {

namespace fs = std::filesystem;

namespace {

// What the zip child needs, prepared before it exists: it shares this process's memory until it
// executes the tool, so it allocates nothing and calls only what a signal handler may.
struct ZipChild {
    const char* program;
    char* const* argv;
    const char* folder;
    int archive;
    pid_t parent;
    sigset_t mask; // the caller's signal mask, which the tool gets
    int error = 0; // why the tool could not be executed, written by the child
};

int startZipChild(void* argument)
{
    ZipChild& child = *static_cast<ZipChild*>(argument);
    // The parent's handlers must not run here, in its memory: every caught signal goes back to its default.
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction action {};
        if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            ::sigaction(number, &action, nullptr);
        }
    }
    // The tool ends with this program, however it ends (a kill, a crash, a quit that ran out of
    // time): nothing writes into the downloads folder afterwards. Checked again after asking: the
    // program may have ended before.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != child.parent)
        ::_exit(127);
    // A group of its own, so that a stop ends whatever the tool started too.
    ::setpgid(0, 0);
    const int input = ::open("/dev/null", O_RDONLY);
    const int messages = ::open("/dev/null", O_WRONLY);
    if (input < 0 || messages < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(child.archive, STDOUT_FILENO) < 0 ||
        ::dup2(messages, STDERR_FILENO) < 0 || ::chdir(child.folder) != 0) {
        child.error = errno;
        ::_exit(127);
    }
    ::sigprocmask(SIG_SETMASK, &child.mask, nullptr);
    ::execve(child.program, child.argv, environ);
    child.error = errno;
    ::_exit(127);
}

// Starts the zip child as posix_spawn does (sharing memory until it executes the tool, so even a
// process with gigabytes of models starts it at once), but with the parent-death signal set, which
// posix_spawn cannot ask for. The child's id, or -1 with `error` set.
pid_t spawnZip(const fs::path& program, char* const* argv, int archive, const fs::path& workingFolder, int& error)
{
    constexpr std::size_t stackBytes = 64 * 1024;
    void* stack = ::mmap(nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        error = errno;
        return -1;
    }
    ZipChild child{program.c_str(), argv, workingFolder.c_str(), archive, ::getpid(), {}, 0};
    // No signal reaches the child before it has reset its handlers.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &child.mask);
    const pid_t pid = ::clone(startZipChild, static_cast<char*>(stack) + stackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &child.mask, nullptr);
    ::munmap(stack, stackBytes);
    if (pid < 0) {
        error = cloneError;
        return -1;
    }
    if (child.error != 0) { // it ended without becoming the tool
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = child.error;
        return -1;
    }
    return pid;
}

} // namespace

ZipRun runZip(const fs::path& program, int archive, const std::string& folderName, const fs::path& workingFolder,
              std::stop_token stop)
{
    ZipRun run;
    // "-" writes the archive to the standard output: zip makes no temporary of its own beside the
    // archive, which a stop would leave behind. "--" ends the options: a title starting with "-"
    // stays a file name. The tracks are links in the staged folder, which zip follows.
    std::string args[] = {program.string(), "-r", "-q", "-", "--", folderName};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), args[5].data(),
                    nullptr};
    int spawnError = 0;
    const pid_t pid = spawnZip(program, argv, archive, workingFolder, spawnError);
    if (pid < 0) {
        run.error = std::strerror(spawnError);
        return run;
    }
    run.started = true;

    // The process is reaped only after `ended` is set, so a stop never signals an id that another
    // process may have taken over.
    std::mutex mutex;
    bool ended = false;
    {
        std::stop_callback onStop(stop, [&] {
            std::lock_guard lock(mutex);
            if (!ended)
                ::kill(-pid, SIGKILL); // nothing of the tool's needs tidying: its output is our file
        });
        siginfo_t info{};
        while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex);
        ended = true;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            run.error = std::strerror(errno);
            return run;
        }
    }
    run.stopped = stop.stop_requested();
    if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
        if (run.status != 0)
            run.error = "zip exited with status " + std::to_string(run.status);
    } else {
        run.error = "zip ended by signal " + std::to_string(WTERMSIG(status));
    }
    return run;
}

} // namespace parlora::zipexport
