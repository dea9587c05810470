#include "platform/foundation/TemporaryFiles.h"

#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/Utf8.h"

namespace platform::tempfiles {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view marker = ".parlora-tmp-";

// Taken when the library is loaded: what is older than this cannot be a write of this process.
const auto processStart = std::chrono::system_clock::now();

bool isSuffix(std::string_view text)
{
    if (text.size() != 6)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// The writer's process id of a current-pattern name; 0 for any other name.
pid_t writerOf(std::string_view name)
{
    if (name.empty() || name.front() != '.')
        return 0;
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos || at < 2)
        return 0;
    std::string_view rest = name.substr(at + marker.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || !isSuffix(rest.substr(dash + 1)))
        return 0;
    pid_t pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// ".<name>.tmpXXXXXX" (meeting files, voice prints) and "<name>.tmp-XXXXXX" (settings).
bool isEarlierPattern(std::string_view name)
{
    if (name.size() > 11 && name.front() == '.' && name.substr(name.size() - 9, 3) == "tmp" &&
        name[name.size() - 10] == '.' && isSuffix(name.substr(name.size() - 6)))
        return true;
    return name.size() > 11 && name.substr(name.size() - 11, 5) == ".tmp-" && isSuffix(name.substr(name.size() - 6));
}

bool processExists(pid_t pid)
{
    // EPERM: a process of another user holds the id; it may well be writing.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Takes the writer's lock on `fd`, waiting while a sweep looks at the file: 0 when held, -1 when a
// sweep took the file meanwhile (it removes what it took before it lets go), or why the lock failed.
// A disk without locks (some FUSE folders) holds nothing; a sweep leaves alone what it cannot lock.
int holdWhileLinked(int fd)
{
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL)
            return 0;
        if (errno != EINTR)
            return errno;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno;
    return info.st_nlink > 0 ? 0 : -1;
}

// Opens a file with `open` and takes the writer's lock on it; again, a few times, where a sweep took
// the file meanwhile. `discard` removes what `open` made when the lock cannot be had. -1 with errno
// on failure.
template <class Open, class Discard>
int openHeld(Open open, Discard discard)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = open();
        if (fd < 0)
            return -1;
        const int held = holdWhileLinked(fd);
        if (held == 0)
            return fd;
        ::close(fd);
        if (held > 0) {
            discard();
            errno = held;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

// Whether a sweep may take `entry`, open as `fd`: no writer holds it (the lock taken here keeps one
// from starting until `fd` is closed) and the name still leads to it.
bool unheld(int fd, const fs::path& entry)
{
    struct stat opened {}, named {};
    return ::flock(fd, LOCK_SH | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(entry.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Whether a writer holds `entry` now (a copy of the program in another process namespace may reuse
// a process id that ended here).
bool heldByAWriter(const fs::path& entry)
{
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// This process's own work: its locks may not show to itself (NFS), so a sweep never takes it.
bool ownWork(pid_t writer, const fs::path& entry)
{
    return writer == ::getpid() && !olderThanThisProcess(entry);
}

} // namespace

bool olderThanThisProcess(const fs::path& file)
{
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0)
        return false;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    return modified < processStart;
}

bool writerGone(pid_t writer, const fs::path& entry)
{
    return writer == ::getpid() ? olderThanThisProcess(entry) : !processExists(writer);
}

std::string temporaryTemplate(const fs::path& target)
{
    const std::string tail = std::string(marker) + std::to_string(::getpid()) + "-XXXXXX";
    // A name the file system holds must not fail for its temporary, which is longer: the name is
    // cut (at a character's start) so that the temporary fits in one name's bytes too.
    const std::string name(utf8::prefixWithin(target.filename().string(), NAME_MAX - 1 - tail.size()));
    return (target.parent_path() / ("." + name + tail)).string();
}

std::size_t temporaryExtraBytes()
{
    // A process id has at most 7 digits: the kernel's pid_max is at most 2^22.
    return 1 + marker.size() + 7 + std::string_view("-XXXXXX").size();
}

int createHeldTemporary(std::string& pattern, int flags)
{
    const std::string name = pattern;
    const int fd = openHeld(
        [&] {
            pattern = name;
            return ::mkostemp(pattern.data(), flags | O_CLOEXEC);
        },
        [&] { ::unlink(pattern.c_str()); });
    if (fd < 0 && errno == EAGAIN)
        pattern = name;
    return fd;
}

int holdFolder(const fs::path& folder)
{
    const fs::path lock = folder / lockFileName;
    // Opened if it is there: a sweep may have made it to hold the folder while it looks.
    return openHeld([&] { return ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }, [] {});
}

int removeTemporariesOf(const fs::path& target)
{
    const std::string prefix = "." + target.filename().string() + std::string(marker);
    std::error_code error;
    int removed = 0;
    for (fs::directory_iterator entries(target.parent_path(), error), end; !error && entries != end; entries.increment(error)) {
        const fs::path entry = entries->path();
        struct stat info {};
        if (entry.filename().string().starts_with(prefix) && writerOf(entry.filename().string()) > 0
            && ::lstat(entry.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::unlink(entry.c_str()) == 0)
            ++removed;
    }
    return removed;
}

int removeUnheldTemporaries(const fs::path& folder)
{
    std::error_code error;
    int removed = 0;
    for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
        const fs::path entry = entries->path();
        const pid_t writer = writerOf(entry.filename().string());
        if (writer <= 0 || ownWork(writer, entry))
            continue;
        const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && unheld(fd, entry) && ::unlink(entry.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

bool removeFolderUnlessHeld(const fs::path& folder, pid_t writer)
{
    if (ownWork(writer, folder))
        return false;
    const fs::path lock = folder / lockFileName;
    // Folders of earlier versions hold no lock file: made here, it holds the folder while it goes.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool removed = false;
    if (unheld(fd, lock)) {
        // All but the lock first, then the lock, then the folder: a writer that made the folder a
        // moment ago and makes its lock anew finds the folder gone, or keeps it (no longer empty).
        std::error_code error;
        for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
            std::error_code ignored;
            if (entries->path().filename() != lockFileName)
                fs::remove_all(entries->path(), ignored);
        }
        ::unlink(lock.c_str());
        removed = ::rmdir(folder.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

int removeStaleTemporaries(const fs::path& folder, Patterns patterns)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return 0;
    int removed = 0;
    for (const fs::directory_entry& entry : entries) {
        if (!entry.is_regular_file(error) || entry.is_symlink(error))
            continue;
        const std::string name = entry.path().filename().string();
        bool stale = false;
        if (const pid_t writer = writerOf(name); writer > 0)
            stale = writerGone(writer, entry.path());
        else if (patterns == Patterns::withEarlierWriters && isEarlierPattern(name))
            stale = olderThanThisProcess(entry.path());
        if (stale && !heldByAWriter(entry.path()) && ::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace platform::tempfiles
