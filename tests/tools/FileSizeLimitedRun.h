#pragma once

// A disk that fills up for a converter's command: the program runs with its file-size limit
// (RLIMIT_FSIZE) set and SIGXFSZ ignored, so a write past it fails with EFBIG as a full disk fails a
// write with ENOSPC, and nothing else on the machine is touched. In the process itself,
// tests/support/FileSizeLimit.h does the same.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace convertertest {

struct ToolRun {
    int status = -1;     // the exit code, or minus the signal that ended it
    std::string errors;  // its standard error
};

// Runs the program `argv[0]` with its files limited to `bytes`.
inline ToolRun runWithFileSizeLimit(const std::vector<std::string>& argv, std::uintmax_t bytes) {
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    int pipe[2];
    if (::pipe(pipe) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe between fork and exec; an ignored signal stays ignored in the program.
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
        ::dup2(pipe[1], STDERR_FILENO);
        ::close(pipe[0]);
        ::close(pipe[1]);
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    ToolRun run;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) run.errors.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return run;
}

} // namespace convertertest
