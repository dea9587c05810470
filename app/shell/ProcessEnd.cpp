#include "app/shell/ProcessEnd.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/DiskHelper.h"

namespace parlora {

namespace {

// Sockets and pipes only: a regular file's release waits for its sync on a FUSE disk, and a device
// or an event descriptor holds nothing another program waits for.
bool isChannel(int fd, bool& socket) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    socket = S_ISSOCK(status.st_mode);
    return socket || S_ISFIFO(status.st_mode);
}

// Shuts a socket down (its peer sees the end at once, whoever else still shares it) and lets the
// descriptor go by putting /dev/null in its place rather than closing it: a thread of the process
// opening a file meanwhile would get the freed number, and another thread still writing to the old
// connection would write into that file.
void letGoOf(int fd, int placeholder) {
    bool socket = false;
    if (!isChannel(fd, socket)) return;
    if (socket) ::shutdown(fd, SHUT_RDWR);
    if (placeholder >= 0) ::dup2(placeholder, fd);
    else ::close(fd);
}

std::vector<int> openDescriptors() {
    std::vector<int> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return found;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        found.push_back(int(fd));
    }
    ::closedir(folder);
    return found;
}

} // namespace

void ProcessEnd::setInstanceFiles(std::filesystem::path lockFile, std::filesystem::path socketFile) {
    lockFile_ = std::move(lockFile);
    socketFile_ = std::move(socketFile);
}

void ProcessEnd::letGo() {
    std::call_once(once_, [this] {
        // Before the sockets go: a thread whose sync answer this cuts off leaves the file to the disk
        // helper, and no new helper is started for it.
        platform::diskhelper::programEnds();
        // The socket's file before the lock: a start that gets the lock makes its own socket there.
        if (!socketFile_.empty()) ::unlink(socketFile_.c_str());
        if (!lockFile_.empty()) ::unlink(lockFile_.c_str());
        const int placeholder = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (const int fd : openDescriptors())
            if (fd != STDOUT_FILENO && fd != STDERR_FILENO && fd != placeholder) letGoOf(fd, placeholder);
        // What waits in standard output's buffer goes out first. A thread stopped inside a write of
        // its own holds the stream's lock: its line is lost rather than the end.
        if (::ftrylockfile(stdout) == 0) {
            std::fflush(stdout);
            ::funlockfile(stdout);
        }
        letGoOf(STDOUT_FILENO, placeholder);
        letGoOf(STDERR_FILENO, placeholder);
    });
}

void ProcessEnd::exit(int status) {
    letGo();
    ::_exit(status);
}

} // namespace parlora
