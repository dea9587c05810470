#include "platform/foundation/DiskSync.h"

#include <cerrno>
#include <csignal>
#include <memory>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int notRun = -1;

struct SyncJob {
    int fd;
    bool dataOnly;
    int result = notRun; // written by the task before it ends
};

int syncHere(int fd, bool dataOnly)
{
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno;
}

// The task: the raw system call and nothing else. It runs on the waiting thread's thread-local
// storage, so errno is that thread's, which waits meanwhile.
int runSync(void* argument)
{
    auto* job = static_cast<SyncJob*>(argument);
    const long done = ::syscall(job->dataOnly ? SYS_fdatasync : SYS_fsync, job->fd);
    job->result = done == 0 ? 0 : errno;
    return 0;
}

} // namespace

int syncToDisk(int fd, bool dataOnly)
{
    // Small: the task makes one system call.
    constexpr std::size_t stackSize = 64 * 1024;
    const std::unique_ptr<char[]> stack(new (std::nothrow) char[stackSize]);
    if (!stack) return syncHere(fd, dataOnly);
    SyncJob job{fd, dataOnly};
    // No signal handler of the program may run in the task: everything blocked there, as it inherits
    // this thread's mask. The waiting thread's own wait for it ends only with the process.
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    // CLONE_VFORK: this thread goes on once the task has ended. CLONE_FILES: the descriptor is the
    // same, and the task closes no copy of the program's descriptors when it ends (a close of a file
    // on FUSE waits for the file's sync).
    const pid_t task = ::clone(runSync, stack.get() + stackSize, CLONE_VM | CLONE_FILES | CLONE_VFORK | SIGCHLD, &job);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // A sandbox that refuses such tasks, or no memory for one.
    if (task < 0) return syncHere(fd, dataOnly);
    // Only to reap it; another part of the program that reaps every child may have done so.
    int status = 0;
    while (::waitpid(task, &status, 0) < 0 && errno == EINTR) {
    }
    return job.result == notRun ? syncHere(fd, dataOnly) : job.result;
}

} // namespace platform
