#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// The id of a process that ran and has ended (and was reaped): what a writer killed earlier leaves
// in the names of its files. Until the ids wrap around, no process of that id runs.
inline pid_t endedProcessID() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

} // namespace testsupport
