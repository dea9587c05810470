/*
 * Starts real processes for tests, follows them until they are reaped, and helps tests meet
 * servers on loopback ports. The constructor spawns the child; running() polls it and stores its
 * wait status, which state() and stop() then decode. The child must be reaped only through this
 * object, since reaped_ guards against waiting for, or signalling, a process id that is no longer
 * ours.
 */
#include "testing/ChildProcess.h"
#include "testing/TestPaths.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extraEnv,
                           const ChildStreams& streams) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Applied after the inherited variables, so an extra value replaces one of the same name
    // instead of standing beside it.
    for (auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envStrings;
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);

    std::vector<char*> args, envp;
    // argv and envStrings own the text these pointers refer to, so neither may change before the
    // spawn below.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::vector<int> copies;
    if (!streams.outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // File actions run in the order added: standard error copies standard output only once
        // that leads to the file.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    for (const auto& [theirs, ours] : streams.descriptors) {
        // dup2 onto the same number would keep close-on-exec: hand over a copy under another number.
        int from = ours;
        // With both numbers 5, the copy gets the lowest free number from 6 up; it closes itself in
        // the child at exec.
        if (from == theirs) copies.push_back(from = fcntl(ours, F_DUPFD_CLOEXEC, theirs + 1));
        posix_spawn_file_actions_adddup2(&actions, from, theirs);
    }
    // The error comes back as the return value, not in errno.
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (int copy : copies) close(copy);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (reaped_) return false;
    // WNOHANG returns 0 while the child still runs. Once its id comes back the status is final,
    // and later calls answer from reaped_.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

std::string ChildProcess::state() {
    if (running()) return "runs";
    if (WIFSIGNALED(status_)) return "ended by signal " + std::to_string(WTERMSIG(status_));
    return "exited with status " + std::to_string(WEXITSTATUS(status_));
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + grace;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (running()) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait may block.
            waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    // A child ended by SIGKILL (9) gives -9, distinct from any exit status.
    if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
    return 0;
}

int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then tells which. Closing the socket
    // frees it for the server under test, but also for any other process.
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool waitForLoopbackPort(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt takes a fresh socket, as one whose connect failed cannot portably be used
        // again.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string toolPath(const std::string& name) { return (binaryDir() / "tools" / name / name).string(); }

} // namespace testsupport
