#include "platform/foundation/DiskHelper.h"
#include "platform/foundation/WholeIO.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/DiskHelperProtocol.h"
#include "platform/foundation/DiskSync.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/log/Log.h"

namespace platform::diskhelper {

namespace {

namespace fs = std::filesystem;

constexpr const char* programName = "parlora-disk-helper";
// Where the started helper finds the descriptor of its own program file, which it closes first.
constexpr int helperFd = protocol::requestsFd + 1;

// The helper's one place. A program of the build tree (the program, the tests) runs the one the build
// made; every other copy (installed under the configured prefix or another one, unpacked elsewhere)
// the one its install rules put relative to it, found from the program's own file. Never looked for
// anywhere else, nor in the build tree by a copy elsewhere, which would run a build that was since
// changed, or lose its helper once that tree is gone.
fs::path helperPlace()
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fs::path(PARLORA_INSTALLED_BINDIR) / PARLORA_DISK_HELPER_FROM_BINDIR;
    // Both as the kernel names them: a build tree reached through a link is the same tree.
    const fs::path tree = fs::weakly_canonical(PARLORA_BUILD_TREE, error);
    if (!error && std::mismatch(tree.begin(), tree.end(), self.begin(), self.end()).first == tree.end())
        return PARLORA_BUILT_DISK_HELPER;
    return (self.parent_path() / PARLORA_DISK_HELPER_FROM_BINDIR).lexically_normal();
}

// Whether only root or this user can change what `info` describes: its owner is one of them, and
// no one else may write to it (its group included).
bool ownersOnly(const struct stat& info, uid_t uid)
{
    return (info.st_uid == 0 || info.st_uid == uid) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder of root's that others may write to but whose sticky bit keeps them from removing or
// replacing what they do not own (/tmp).
bool sharedButSticky(const struct stat& info)
{
    return S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
}

} // namespace

bool othersMayChange(const struct stat& info, const struct stat* above, uid_t uid)
{
    if (ownersOnly(info, uid))
        return false;
    // Two such folders in a row would let anyone make the second one's entries: the folder a shared
    // one is entered from, and the one entered from it (checked at the next step), must be alone.
    return !(sharedButSticky(info) && (!above || ownersOnly(*above, uid)));
}

namespace {

// Opens the folder `path` (resolved, absolute) for the look below: each folder from / down, from the
// one above it and without following a link, none of which anyone but root or this user could change
// (othersMayChange). Its descriptor (O_PATH), or -1 and why not.
int openTrustedFolder(const fs::path& path, std::string& why)
{
    struct stat info {};
    struct stat above {};
    bool atTheTop = true;
    fs::path reached = "/";
    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const fs::path below = path.relative_path();
    auto name = below.begin();
    for (;;) {
        if (folder < 0 || ::fstat(folder, &info) != 0) {
            why = "the folder " + reached.string() + ": " + std::strerror(errno);
            break;
        }
        if (othersMayChange(info, atTheTop ? nullptr : &above, ::geteuid())) {
            why = "the folder " + reached.string() + " is another user's, or writable by others";
            break;
        }
        if (name == below.end())
            return folder;
        above = info;
        atTheTop = false;
        reached /= *name;
        const int next = ::openat(folder, name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        folder = next;
        ++name;
    }
    if (folder >= 0)
        ::close(folder);
    return -1;
}

// Opens the program at `place` to be started from its descriptor (O_PATH, close-on-exec), or says why
// it is not run (in `why`; the descriptor is -1). It must be a regular file that can be run, written
// by its owner alone, root or this user, and so must every folder above it up to /. Links are
// resolved first: what is looked at is the file that runs and its real folders. Each folder is
// opened from the one above without following links, so that a link or a folder swapped in after
// the look fails the open, and the descriptor is the very file looked at, whatever its name holds
// by the time the helper starts.
int openTrusted(const fs::path& place, std::string& why)
{
    char* const resolved = ::realpath(place.c_str(), nullptr);
    if (!resolved) {
        why = std::strerror(errno);
        return -1;
    }
    const fs::path real(resolved);
    std::free(resolved);
    const platform::UniqueFd folder(openTrustedFolder(real.parent_path(), why));
    if (folder.get() < 0)
        return -1;
    platform::UniqueFd program(::openat(folder.get(), real.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (program.get() < 0 || ::fstat(program.get(), &info) != 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
        return -1;
    }
    if (::faccessat(folder.get(), real.filename().c_str(), X_OK, AT_EACCESS) != 0) {
        why = "not executable";
        return -1;
    }
    if (!ownersOnly(info, ::geteuid())) {
        why = "another user's, or writable by others";
        return -1;
    }
    return program.release();
}

std::string cannotBeRun(const fs::path& place, const std::string& why)
{
    return "Disk helper " + place.string() + " cannot be run (" + why
           + "): each sync runs in the thread that asks for it, and one of a disk that hangs holds that thread, "
             "and a quit, until the disk answers";
}

// The helper's place, where it could be run when first looked at (a helper that cannot be run then is
// said once); each start looks at it again (openTrusted), since hours may pass between two.
const std::optional<fs::path>& helperProgram()
{
    static const std::optional<fs::path> program = []() -> std::optional<fs::path> {
        const fs::path place = helperPlace();
        std::string why;
        const int fd = openTrusted(place, why);
        if (fd < 0) {
            platform::Log::parlora(cannotBeRun(place, why), platform::LogLevel::warning);
            return std::nullopt;
        }
        ::close(fd);
        return place;
    }();
    return program;
}

// Sends `request` and its descriptors as one message: 0, or the system's error number. Where a
// descriptor cannot be sent (one that is not open: EBADF; ETOOMANYREFS), nothing went, and the
// connection is as whole as before.
int sendRequest(int socket, const protocol::Request& request, const int* fds, int fdCount)
{
    char control[CMSG_SPACE(2 * sizeof(int))] = {};
    iovec part{const_cast<protocol::Request*>(&request), sizeof request};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(std::size_t(fdCount) * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(std::size_t(fdCount) * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, std::size_t(fdCount) * sizeof(int));
    ssize_t sent;
    do
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return errno;
    // The descriptors went with the first byte; the rest of the request follows as plain bytes.
    return sendWhole(socket, reinterpret_cast<const char*>(&request) + sent, sizeof request - std::size_t(sent)) ? 0 : EPIPE;
}

bool unsendable(int error) { return error == EBADF || error == ETOOMANYREFS; }

// The one connection of this process to its helper. Never destroyed: a thread may still wait for a
// sync while the process ends, and the end closes the socket anyway.
class Connection {
public:
    static Connection& ofThisProcess()
    {
        static Connection* const connection = new Connection();
        return *connection;
    }

    // Sends the request with its descriptors and its parts, under the one lock that keeps requests
    // whole; a helper that has gone is started again once. A descriptor that cannot be sent is no
    // helper's fault: nothing went, the helper stays, and `refused` (where given) has why.
    bool send(const protocol::Request& request, const int* fds, int fdCount, std::string_view path = {},
              std::string_view lock = {}, std::string_view bytes = {}, int* refused = nullptr)
    {
        // Looked at (and a helper that cannot be run said) before the lock: a log line that waits for
        // a stalled reader holds only this thread, not every sync.
        helperProgram();
        std::string said;
        bool sent = false;
        {
            std::lock_guard guard(mutex_);
            // A child made by fork has its parent's socket: their requests would interleave on it.
            if (socket_ >= 0 && owner_ != ::getpid()) {
                ::close(socket_);
                socket_ = -1;
            }
            for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
                if (socket_ < 0 && (!start(said) || !agreed()))
                    break;
                const int failed = sendRequest(socket_, request, fds, fdCount);
                if (unsendable(failed)) {
                    if (refused)
                        *refused = failed;
                    break;
                }
                sent = failed == 0 && sendWhole(socket_, path.data(), path.size())
                       && sendWhole(socket_, lock.data(), lock.size()) && sendWhole(socket_, bytes.data(), bytes.size());
                if (!sent) {
                    ::close(socket_);
                    socket_ = -1;
                }
            }
        }
        if (!said.empty())
            platform::Log::parlora(said, platform::LogLevel::warning);
        return sent;
    }

public:
    bool handedOver() const { return handedOver_.load(); }
    void noteHandedOver() { handedOver_ = true; }
    bool ending() const { return ending_.load(); }
    void noteEnding() { ending_ = true; }
    bool unavailable() const { return unavailable_.load(); }

private:
    // Starts a helper; false where none can be, with what to say (once) in `said`.
    bool start(std::string& said)
    {
        // A helper that cannot be run or started stays so for this process: every sync would try
        // again for nothing. Nor is one started by the end of the program, which cut the last off.
        if (unavailable_ || ending_)
            return false;
        const std::optional<fs::path>& program = helperProgram();
        if (!program) {
            unavailable_ = true;
            return false;
        }
        // Looked at again at each start, and started from what was looked at: its place may have
        // changed since the last start, hours ago.
        std::string why;
        const platform::UniqueFd helper(openTrusted(*program, why));
        int pair[2];
        if (helper.get() < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            if (helper.get() < 0)
                said = cannotBeRun(*program, why);
            unavailable_ = true;
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair[1], protocol::requestsFd);
        posix_spawn_file_actions_adddup2(&actions, helper.get(), helperFd);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // Its failures go where the program's log goes: the program's standard error, which the
        // helper lets go of with the program where that is a pipe or a socket (see its main).
        if (::fcntl(STDERR_FILENO, F_GETFD) < 0)
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Nor a descriptor someone forgot to mark close-on-exec.
        posix_spawn_file_actions_addclosefrom_np(&actions, helperFd + 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // The program's handlers are not the helper's, and none of its blocked signals stays blocked.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        // The file looked at, by its descriptor in the new process, whatever its name holds by now.
        const std::string file = "/proc/self/fd/" + std::to_string(helperFd);
        char* const arguments[] = {const_cast<char*>(programName), nullptr};
        char* const environment[] = {nullptr};
        pid_t pid = -1;
        const int failed = ::posix_spawn(&pid, file.c_str(), &actions, &attributes, arguments, environment);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pair[1]);
        if (failed != 0) {
            ::close(pair[0]);
            unavailable_ = true;
            said = "Disk helper " + program->string() + " cannot be started (" + std::strerror(failed)
                   + "): each sync runs in the thread that asks for it";
            return false;
        }
        // It hands its work to a process of its own and ends at once (see its main); another part of
        // the program that reaps every child may have taken it already.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        socket_ = pair[0];
        owner_ = ::getpid();
        return true;
    }

    // A helper that does not speak this version (an older binary left beside an upgraded program, or
    // the other way round) is not used, and not started again.
    bool agreed()
    {
        if (speaksThisVersion(socket_))
            return true;
        platform::Log::parlora("The disk helper does not speak this program's protocol version "
                                   + std::to_string(protocol::version) + ": not used; the program syncs itself",
                               platform::LogLevel::error);
        ::close(socket_);
        socket_ = -1;
        unavailable_ = true;
        return false;
    }

    std::mutex mutex_;
    int socket_ = -1;
    pid_t owner_ = 0;
    std::atomic<bool> unavailable_ = false;
    std::atomic<bool> handedOver_ = false;
    std::atomic<bool> ending_ = false;
};

// The answer to one request, read from its own socket: empty when the helper went away first.
std::optional<int> awaitAnswer(int fd)
{
    std::int32_t value = 0;
    std::size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = ::recv(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    if (got < sizeof value)
        return std::nullopt;
    return value;
}

// awaitAnswer, until `deadline` at most: empty then too.
std::optional<int> awaitAnswerUntil(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        const int seen = left.count() > 0 ? ::poll(&ready, 1, int(std::min<long long>(left.count(), 60'000))) : 0;
        if (seen > 0)
            return awaitAnswer(fd);
        if (seen < 0 && errno == EINTR)
            continue;
        if (seen < 0 || left.count() <= 0) {
            ::close(fd);
            return std::nullopt;
        }
    }
}

// A socket for the answer: ours, and the end that goes with the request.
bool answerSocket(int (&pair)[2])
{
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
}

// Sends a request with its answer's socket and its parts, and waits for the answer: empty where
// no helper took it.
std::optional<int> ask(const protocol::Request& request, std::string_view path, std::string_view lock,
                       std::string_view bytes = {})
{
    int reply[2];
    if (!answerSocket(reply))
        return std::nullopt;
    const int fds[1] = {reply[1]};
    const bool sent = Connection::ofThisProcess().send(request, fds, 1, path, lock, bytes);
    ::close(reply[1]);
    if (!sent) {
        ::close(reply[0]);
        return std::nullopt;
    }
    return awaitAnswer(reply[0]);
}

} // namespace

std::optional<int> sync(int fd, bool dataOnly)
{
    Connection& connection = Connection::ofThisProcess();
    // A helper that went away unanswered (killed by the system for memory, by a logout) held the file
    // no longer, and what it synced is unknown: the next helper syncs it, before the caller hears of
    // anything. A few in a row that go away are a helper that cannot sync here.
    for (int helpers = 0; helpers < 3; ++helpers) {
        if (connection.ending())
            return syncCutOffByTheEnd;
        int reply[2];
        if (!answerSocket(reply))
            return std::nullopt;
        protocol::Request request;
        request.kind = protocol::Kind::sync;
        request.dataOnly = dataOnly ? 1 : 0;
        const int fds[2] = {fd, reply[1]};
        int refused = 0;
        const bool sent = connection.send(request, fds, 2, {}, {}, {}, &refused);
        ::close(reply[1]);
        if (!sent) {
            ::close(reply[0]);
            // A descriptor that is not open is answered as the system's sync answers it.
            if (refused)
                return refused;
            if (connection.ending())
                return syncCutOffByTheEnd;
            return std::nullopt;
        }
        if (const std::optional<int> answer = awaitAnswer(reply[0]))
            return *answer;
        // Cut off by the program's end, the helper may still sync the file: a sync here would wait in
        // the kernel behind it and hold the process, and so would the caller's clean-up of the file.
        if (connection.ending())
            return syncCutOffByTheEnd;
    }
    return EIO;
}

void programEnds()
{
    Connection::ofThisProcess().noteEnding();
}

bool syncsRunInTheHelper()
{
    return helperProgram().has_value() && !Connection::ofThisProcess().unavailable();
}

bool handOver(const fs::path& path, std::string_view bytes, mode_t mode, const fs::path& savingLock,
              std::string_view key, std::string_view group, const std::vector<fs::path>& ownFolders, bool* kept,
              const fs::path& journaled)
{
    if (kept)
        *kept = false;
    if (savingLock.empty())
        return false;
    // In the spool first, which a start takes up where the helper does not finish: where the writer
    // journaled this very state already, that entry, which keeps its place among the file's states.
    fs::path entry = journaled;
    struct stat info {};
    if (!entry.empty() && ::lstat(entry.c_str(), &info) != 0)
        entry.clear();
    if (entry.empty()) {
        try {
            entry = spoolFile(spoolFolder(savingLock), path, bytes, mode, key, group);
        } catch (const std::system_error& failure) {
            platform::Log::parlora(std::string("Quit: ") + failure.what(), platform::LogLevel::error);
            return false;
        }
    }
    const std::string lock = savingLock.string();
    const std::string roots = protocol::rootsBytes(ownFolders.empty() ? std::vector<fs::path>{path.parent_path()} : ownFolders);
    protocol::Request request;
    request.kind = protocol::Kind::place;
    request.pathBytes = std::uint32_t(entry.native().size());
    request.lockBytes = std::uint32_t(lock.size());
    request.dataBytes = roots.size();
    const std::optional<int> taken = ask(request, entry.native(), lock, roots);
    if (taken && *taken == 0) {
        Connection::ofThisProcess().noteHandedOver();
        return true;
    }
    // The caller writes it itself. Where no helper took it, the entry waits for the next start as
    // well, whose writer tries it again: the caller's write may be refused, or cut off by the end.
    // Should it land and be synced, the writer ends the entry (endOlder) as any older state of its
    // file. One the helper refused as no file of the program's, or could not read, is never placed.
    const bool keep = !taken || (*taken != EPERM && *taken != EINVAL);
    if (!keep)
        ::unlink(entry.c_str());
    if (kept)
        *kept = keep;
    return false;
}

bool takeUp(const fs::path& savingLock, const std::vector<fs::path>& ownFolders)
{
    // The headers tell whether there is work: the bytes are read by the helper, one entry at a time.
    // What cannot be read is moved aside here, and said once. An entry a helper holds is in place
    // already, or will be, and leaves the spool once synced: the start has nothing to do for it.
    if (savingLock.empty() || ownFolders.empty())
        return false;
    std::vector<std::string> unreadable;
    const SpoolReading reading = readByTheRule(spoolFolder(savingLock), &unreadable);
    for (const std::string& entry : unreadable)
        platform::Log::parlora("Start: not taken from the spool: " + entry, platform::LogLevel::warning);
    if (reading.ended > 0)
        platform::Log::parlora("Start: " + std::to_string(reading.ended)
                                   + " older states in the spool end unplaced: a newer one of each file is there",
                               platform::LogLevel::notice);
    if (reading.waiting.empty())
        return false;
    const std::string lock = savingLock.string();
    const std::string roots = protocol::rootsBytes(ownFolders);
    protocol::Request request;
    request.kind = protocol::Kind::takeUp;
    request.lockBytes = std::uint32_t(lock.size());
    request.dataBytes = roots.size();
    const std::optional<int> taken = ask(request, {}, lock, roots);
    return taken && *taken == 0;
}

std::vector<SpooledFile> leftOver(const fs::path& savingLock, const std::vector<fs::path>& ownFolders)
{
    if (savingLock.empty())
        return {};
    std::vector<std::string> unreadable;
    // By the one rule: the newest state of each file, the older ones ending unread. One a helper holds
    // is the latest all the same (a start that comes up while the disk holds what its take-up puts in
    // place shows it, and builds on it), and left to that helper to put in place.
    SpoolReading reading = readByTheRule(spoolFolder(savingLock), &unreadable);
    std::vector<SpooledFile> files = std::move(reading.waiting);
    std::move(reading.held.begin(), reading.held.end(), std::back_inserter(files));
    std::sort(files.begin(), files.end(), [](const SpooledFile& a, const SpooledFile& b) { return a.sequence < b.sequence; });
    if (!ownFolders.empty())
        files = keepOwn(std::move(files), ownFolders, &unreadable);
    // The bytes of those alone that go in place.
    std::erase_if(files, [&unreadable](SpooledFile& file) {
        std::string why;
        if (readSpooledBytes(file, &why))
            return false;
        // One a helper holds is its to set aside; one that ended meanwhile is on the disk.
        if (lifeOf(file.entry) == EntryLife::waiting)
            unreadable.push_back(file.entry.filename().string() + ": " + why + "; " + setAside(file.entry));
        return true;
    });
    for (const std::string& entry : unreadable)
        platform::Log::parlora("Start: not taken from the spool: " + entry, platform::LogLevel::warning);
    return files;
}

bool speaksThisVersion(int socket)
{
    int reply[2];
    if (!answerSocket(reply))
        return false;
    protocol::Request request;
    request.kind = protocol::Kind::hello;
    const bool sent = sendRequest(socket, request, &reply[1], 1) == 0;
    ::close(reply[1]);
    // A helper answers at once; one that does not answer at all is no helper of this program's.
    pollfd ready{reply[0], POLLIN, 0};
    const bool answered = sent && ::poll(&ready, 1, 10'000) > 0;
    const std::optional<int> version = answered ? awaitAnswer(reply[0]) : (::close(reply[0]), std::nullopt);
    return version == int(protocol::version);
}

bool writeAt(int fd, std::uint64_t offset, std::string_view bytes, const fs::path& heldWhileWriting)
{
    const std::string& lock = heldWhileWriting.native();
    if (lock.size() > protocol::maxPathBytes)
        return false;
    // In parts the helper takes: one beyond its bound would end its reading of every later request.
    do {
        const std::string_view part = bytes.substr(0, protocol::maxWriteBytes);
        int reply[2];
        if (!answerSocket(reply))
            return false;
        std::string data(sizeof offset, '\0');
        std::memcpy(data.data(), &offset, sizeof offset);
        data.append(part);
        protocol::Request request;
        request.kind = protocol::Kind::writeAt;
        request.lockBytes = std::uint32_t(lock.size());
        request.dataBytes = data.size();
        const int fds[2] = {fd, reply[1]};
        const bool sent = Connection::ofThisProcess().send(request, fds, 2, {}, lock, data);
        ::close(reply[1]);
        if (!sent) {
            ::close(reply[0]);
            return false;
        }
        // The quit waits so long at most: a helper that holds the request (behind another helper's
        // write of the same track) says no before then.
        const std::optional<int> taken = awaitAnswerUntil(reply[0], std::chrono::steady_clock::now() + writeAnswerWait);
        if (!taken || *taken != 0)
            return false;
        offset += part.size();
        bytes.remove_prefix(part.size());
    } while (!bytes.empty());
    return true;
}

bool settled(std::chrono::steady_clock::time_point deadline)
{
    if (!Connection::ofThisProcess().handedOver())
        return true;
    int reply[2];
    if (!answerSocket(reply))
        return false;
    protocol::Request request;
    request.kind = protocol::Kind::settle;
    const int fds[1] = {reply[1]};
    const bool sent = Connection::ofThisProcess().send(request, fds, 1);
    ::close(reply[1]);
    if (!sent) {
        ::close(reply[0]);
        return false;
    }
    for (;;) {
        // Never past the deadline: the quit says what it knows by then, before its watchdog ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{reply[0], POLLIN, 0};
        const int seen = ::poll(&ready, 1, int(std::min<long long>(left.count(), 60'000)));
        if (seen < 0 && errno != EINTR)
            break;
        if (seen > 0) {
            const std::optional<int> answer = awaitAnswer(reply[0]);
            return answer && *answer == 0;
        }
    }
    ::close(reply[0]);
    return false;
}

bool writesUnderWay(const fs::path& heldWhileWriting)
{
    return lockedExclusively(heldWhileWriting);
}

void awaitWrites(const fs::path& heldWhileWriting)
{
    const int fd = ::open(heldWhileWriting.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

bool savingLockHeld(const fs::path& savingLock)
{
    return lockedExclusively(savingLock);
}

} // namespace platform::diskhelper
