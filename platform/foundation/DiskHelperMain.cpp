// parlora-disk-helper: the program's syncs and the files its quit leaves, in a process that holds
// nothing else (see DiskHelper.h). Started by the program with its requests' socket as descriptor 3;
// ends once the program has closed that socket and every sync and file it was given is done.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/foundation/DiskHelperProtocol.h"
#include "platform/foundation/PrivateFolders.h"
#include "platform/foundation/TemporaryFiles.h"

namespace {

namespace protocol = platform::diskhelper::protocol;

bool readFully(int fd, void* into, std::size_t bytes)
{
    auto* at = static_cast<char*>(into);
    while (bytes > 0) {
        const ssize_t n = ::read(fd, at, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        bytes -= std::size_t(n);
    }
    return true;
}

void answer(int replyFd, int result)
{
    const std::int32_t value = result;
    [[maybe_unused]] const ssize_t sent = ::send(replyFd, &value, sizeof value, MSG_NOSIGNAL);
    ::close(replyFd);
}

int syncResult(int fd, bool dataOnly)
{
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno;
}

// The syncs run side by side, each on a thread of its own, as they did on their callers' threads:
// a folder that hangs holds no sync of another.
class Syncs {
public:
    void start(int fd, bool dataOnly, int replyFd)
    {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        std::thread([this, fd, dataOnly, replyFd] {
            const int result = syncResult(fd, dataOnly);
            // Let go of before the answer: once the program has heard it, nothing of its file is held
            // here (its disk may be unmounted next).
            ::close(fd);
            answer(replyFd, result);
            std::lock_guard lock(mutex_);
            --running_;
            ended_.notify_all();
        }).detach();
    }
    void waitAll()
    {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    int running_ = 0;
};

// The quit's files, put in place one after the other in the order the program handed them over, so
// the latest state of a file lands last. While one waits, the helper holds its lock: a start of the
// program waits for it rather than read what these files replace.
class Placer {
public:
    struct File {
        std::filesystem::path path;
        std::filesystem::path lock;
        std::string bytes;
        mode_t mode;
    };

    Placer() : thread_([this] { run(); }) {}
    ~Placer()
    {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Holds the file's lock before it answers: once the program has heard that, a start finds the
    // lock taken until the file is in place.
    int add(File file)
    {
        std::unique_lock lock(mutex_);
        if (!file.lock.empty() && !locks_.contains(file.lock)) {
            const int fd = ::open(file.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0)
                return errno;
            while (::flock(fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    const int failed = errno;
                    ::close(fd);
                    return failed;
                }
            }
            locks_.emplace(file.lock, fd);
        }
        files_.push_back(std::move(file));
        lock.unlock();
        changed_.notify_all();
        return 0;
    }

    // Answers `replyFd` once every file added before is in place.
    void whenSettled(int replyFd)
    {
        std::unique_lock lock(mutex_);
        if (files_.empty() && !placing_) {
            lock.unlock();
            answer(replyFd, 0);
            return;
        }
        waiting_.push_back(replyFd);
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !files_.empty() || ending_; });
            if (files_.empty())
                break;
            const File file = std::move(files_.front());
            files_.pop_front();
            placing_ = true;
            lock.unlock();
            place(file);
            lock.lock();
            placing_ = false;
            if (files_.empty()) {
                releaseLocks();
                for (const int replyFd : waiting_)
                    answer(replyFd, 0);
                waiting_.clear();
            }
        }
        releaseLocks();
    }

    // Under mutex_.
    void releaseLocks()
    {
        for (const auto& [path, fd] : locks_)
            ::close(fd);
        locks_.clear();
    }

    // The file is written beside its place and renamed over it, not synced, as the quit leaves every
    // file it puts in place on a disk whose syncs are slow: the kernel writes it soon, and a start
    // after a power cut recovers what it lost. Its descriptor is let go of before anyone hears that it
    // is in place (its disk may be unmounted next). Whether it is.
    static bool place(const File& file)
    {
        const std::filesystem::path folder = file.path.parent_path();
        std::error_code missing;
        if (!std::filesystem::is_directory(folder, missing)) {
            std::error_code error;
            platform::createPrivateFolders(folder, error);
        }
        std::string temporary = platform::tempfiles::temporaryTemplate(file.path);
        const int fd = platform::tempfiles::createHeldTemporary(temporary);
        if (fd < 0)
            return fail(file, "cannot create a temporary beside it", errno);
        const auto undo = [&](const char* what) {
            const int failed = errno;
            ::unlink(temporary.c_str());
            ::close(fd);
            return fail(file, what, failed);
        };
        if (::fchmod(fd, file.mode) != 0)
            return undo("cannot set its mode");
        std::size_t done = 0;
        while (done < file.bytes.size()) {
            const ssize_t n = ::write(fd, file.bytes.data() + done, file.bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return undo("cannot write it");
            done += std::size_t(n);
        }
        if (::rename(temporary.c_str(), file.path.c_str()) != 0)
            return undo("cannot rename it into place");
        ::close(fd);
        return true;
    }

    static bool fail(const File& file, const char* what, int error)
    {
        ::syslog(LOG_ERR, "%s left by the quit is not in place: %s: %s", file.path.c_str(), what, std::strerror(error));
        return false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<File> files_;
    std::map<std::filesystem::path, int> locks_;
    std::vector<int> waiting_;
    bool placing_ = false;
    bool ending_ = false;
    std::thread thread_; // last: started once everything it uses is there
};

// What the quit held in memory of files the disk did not take, written into them in the order handed
// over (a file's last bytes, then its header, which states them); not synced, as the quit leaves every
// file it puts in place: the kernel writes them soon.
class Writes {
public:
    struct Write {
        int fd;
        std::uint64_t offset;
        std::string bytes;
    };

    Writes() : thread_([this] { run(); }) {}
    ~Writes()
    {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void add(Write write)
    {
        {
            std::lock_guard lock(mutex_);
            writes_.push_back(std::move(write));
        }
        changed_.notify_all();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !writes_.empty() || ending_; });
            if (writes_.empty())
                break;
            Write write = std::move(writes_.front());
            writes_.pop_front();
            lock.unlock();
            std::size_t done = 0;
            int failed = 0;
            while (done < write.bytes.size()) {
                const ssize_t n = ::pwrite(write.fd, write.bytes.data() + done, write.bytes.size() - done,
                                           off_t(write.offset + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    failed = errno;
                    break;
                }
                done += std::size_t(n);
            }
            if (failed)
                ::syslog(LOG_ERR, "%zu bytes the quit left for a file at %llu are not written: %s", write.bytes.size(),
                         static_cast<unsigned long long>(write.offset), std::strerror(failed));
            ::close(write.fd);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Write> writes_;
    bool ending_ = false;
    std::thread thread_; // last: started once everything it uses is there
};

// One request: false once the program has gone (or sent something that is no request).
bool serve(int socket, Syncs& syncs, Placer& placer, Writes& writes)
{
    protocol::Request request;
    char control[CMSG_SPACE(2 * sizeof(int))] = {};
    iovec part{&request, sizeof request};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    int fds[2] = {-1, -1};
    int count = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n && count < 2; ++i)
            std::memcpy(&fds[count++], CMSG_DATA(header) + i * sizeof(int), sizeof(int));
    }
    const auto closeAll = [&] {
        for (int i = 0; i < count; ++i)
            ::close(fds[i]);
        return false;
    };
    if (std::size_t(got) < sizeof request
        && !readFully(socket, reinterpret_cast<char*>(&request) + got, sizeof request - std::size_t(got)))
        return closeAll();
    if (request.magic != protocol::magic)
        return closeAll();
    if (request.kind == protocol::Kind::sync) {
        if (count != 2)
            return closeAll();
        syncs.start(fds[0], request.dataOnly != 0, fds[1]);
        return true;
    }
    if (request.kind == protocol::Kind::settle && count == 1) {
        placer.whenSettled(fds[0]);
        return true;
    }
    if (request.kind == protocol::Kind::writeAt) {
        Writes::Write write{fds[0], 0, {}};
        std::string data(request.dataBytes, '\0');
        if (count != 2 || data.size() < sizeof write.offset || !readFully(socket, data.data(), data.size()))
            return closeAll();
        std::memcpy(&write.offset, data.data(), sizeof write.offset);
        write.bytes = data.substr(sizeof write.offset);
        writes.add(std::move(write));
        answer(fds[1], 0);
        return true;
    }
    if (request.kind != protocol::Kind::place || count != 1)
        return closeAll();
    Placer::File file;
    std::string path(request.pathBytes, '\0');
    std::string lock(request.lockBytes, '\0');
    file.bytes.resize(request.dataBytes);
    if (!readFully(socket, path.data(), path.size()) || !readFully(socket, lock.data(), lock.size())
        || !readFully(socket, file.bytes.data(), file.bytes.size()))
        return closeAll();
    file.path = path;
    file.lock = lock;
    file.mode = mode_t(request.mode & 07777);
    answer(fds[0], placer.add(std::move(file)));
    return true;
}

} // namespace

int main()
{
    // The program waits for this process and goes on; what serves it is a process of its own, which
    // the program never has to reap, in a session of its own, so that a Ctrl+C in the terminal or a
    // signal to the program's group ends the program's quit, never the writes it left here.
    const pid_t served = ::fork();
    if (served < 0)
        return 1;
    if (served > 0)
        return 0;
    ::setsid();
    for (const int ignored : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        std::signal(ignored, SIG_IGN);
    // Nothing of the program's but the socket: a descriptor it forgot to mark close-on-exec would
    // keep what it opens (a display, a lock) alive for as long as this process runs.
    ::close_range(protocol::requestsFd + 1, ~0U, 0);
    // Nor the folder the program was started in, which would keep its disk from being unmounted.
    [[maybe_unused]] const int moved = ::chdir("/");
    ::openlog("parlora-disk-helper", LOG_PID, LOG_USER);
    {
        Syncs syncs;
        Placer placer;
        Writes writes;
        while (serve(protocol::requestsFd, syncs, placer, writes)) {
        }
        ::close(protocol::requestsFd);
        syncs.waitAll();
    } // the placer puts every file it has in place before it ends
    return 0;
}
