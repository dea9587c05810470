#include "platform/foundation/DiskHelper.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/DiskHelperProtocol.h"

namespace platform::diskhelper {

namespace {

namespace fs = std::filesystem;

constexpr const char* programName = "parlora-disk-helper";

// Beside the program once installed; in the build tree, in its own folder above the program's.
std::optional<fs::path> helperProgram()
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    for (fs::path folder = self.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        for (const fs::path& candidate : {folder / programName, folder / "platform" / "foundation" / programName})
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        if (folder == folder.root_path())
            break;
    }
    return std::nullopt;
}

bool writeFully(int fd, const char* data, std::size_t bytes)
{
    while (bytes > 0) {
        const ssize_t n = ::send(fd, data, bytes, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        bytes -= std::size_t(n);
    }
    return true;
}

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
    // whole; a helper that has gone is started again once.
    bool send(const protocol::Request& request, const int* fds, int fdCount, std::string_view path = {},
              std::string_view lock = {}, std::string_view bytes = {})
    {
        std::lock_guard guard(mutex_);
        // A child made by fork has its parent's socket: their requests would interleave on it.
        if (socket_ >= 0 && owner_ != ::getpid()) {
            ::close(socket_);
            socket_ = -1;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (socket_ < 0 && !start())
                return false;
            if (sendOnce(request, fds, fdCount) && writeFully(socket_, path.data(), path.size())
                && writeFully(socket_, lock.data(), lock.size()) && writeFully(socket_, bytes.data(), bytes.size()))
                return true;
            ::close(socket_);
            socket_ = -1;
        }
        return false;
    }

public:
    bool handedOver() const { return handedOver_.load(); }
    void noteHandedOver() { handedOver_ = true; }

private:
    bool sendOnce(const protocol::Request& request, const int* fds, int fdCount)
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
            sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent < 0)
            return false;
        // The descriptors went with the first byte; the rest of the request follows as plain bytes.
        return writeFully(socket_, reinterpret_cast<const char*>(&request) + sent, sizeof request - std::size_t(sent));
    }

    bool start()
    {
        // A helper that cannot be found or started stays so for this process: every sync would try
        // again for nothing.
        if (unavailable_)
            return false;
        const std::optional<fs::path> program = helperProgram();
        int pair[2];
        if (!program || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            unavailable_ = true;
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair[1], protocol::requestsFd);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Not the log's pipe, nor a descriptor someone forgot to mark close-on-exec.
        posix_spawn_file_actions_addclosefrom_np(&actions, protocol::requestsFd + 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // The program's handlers are not the helper's, and none of its blocked signals stays blocked.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        const std::string file = program->string();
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

    std::mutex mutex_;
    int socket_ = -1;
    pid_t owner_ = 0;
    bool unavailable_ = false;
    std::atomic<bool> handedOver_ = false;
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

// A socket for the answer: ours, and the end that goes with the request.
bool answerSocket(int (&pair)[2])
{
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
}

} // namespace

std::optional<int> sync(int fd, bool dataOnly)
{
    int reply[2];
    if (!answerSocket(reply))
        return std::nullopt;
    protocol::Request request;
    request.kind = protocol::Kind::sync;
    request.dataOnly = dataOnly ? 1 : 0;
    const int fds[2] = {fd, reply[1]};
    const bool sent = Connection::ofThisProcess().send(request, fds, 2);
    ::close(reply[1]);
    if (!sent) {
        ::close(reply[0]);
        return std::nullopt;
    }
    // The helper has the request: whether it synced is unknown without its answer (it ended, or the
    // program's end let go of the socket), and a sync here could hold the thread in the kernel
    // behind the helper's for as long. The caller hears of a failure and tries again.
    return awaitAnswer(reply[0]).value_or(EIO);
}

bool handOver(const fs::path& path, std::string_view bytes, mode_t mode, const fs::path& savingLock)
{
    int reply[2];
    if (!answerSocket(reply))
        return false;
    const std::string target = path.string();
    const std::string lock = savingLock.string();
    protocol::Request request;
    request.kind = protocol::Kind::place;
    request.mode = mode;
    request.pathBytes = std::uint32_t(target.size());
    request.lockBytes = std::uint32_t(lock.size());
    request.dataBytes = bytes.size();
    const int fds[1] = {reply[1]};
    const bool sent = Connection::ofThisProcess().send(request, fds, 1, target, lock, bytes);
    ::close(reply[1]);
    if (!sent) {
        ::close(reply[0]);
        return false;
    }
    const std::optional<int> taken = awaitAnswer(reply[0]);
    if (!taken || *taken != 0)
        return false;
    Connection::ofThisProcess().noteHandedOver();
    return true;
}

bool writeAt(int fd, std::uint64_t offset, std::string_view bytes)
{
    int reply[2];
    if (!answerSocket(reply))
        return false;
    std::string data(sizeof offset, '\0');
    std::memcpy(data.data(), &offset, sizeof offset);
    data.append(bytes);
    protocol::Request request;
    request.kind = protocol::Kind::writeAt;
    request.dataBytes = data.size();
    const int fds[2] = {fd, reply[1]};
    const bool sent = Connection::ofThisProcess().send(request, fds, 2, {}, {}, data);
    ::close(reply[1]);
    if (!sent) {
        ::close(reply[0]);
        return false;
    }
    const std::optional<int> taken = awaitAnswer(reply[0]);
    return taken && *taken == 0;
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{reply[0], POLLIN, 0};
        const int seen = ::poll(&ready, 1, int(std::min<long long>(left.count() + 1, 60'000)));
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

bool savingLockHeld(const fs::path& savingLock)
{
    const int fd = ::open(savingLock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

} // namespace platform::diskhelper
