// parlora-disk-helper: the program's syncs and the files its quit leaves, in a process that holds
// nothing else (see DiskHelper.h). Started by the program with its requests' socket as descriptor 3;
// ends once the program has closed that socket (or sent a request it does not take) and every sync
// and file it was given is done.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/foundation/DiskHelperProtocol.h"
#include "platform/foundation/DiskHelperSpool.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/WholeIO.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = platform::diskhelper::protocol;
using platform::diskhelper::SpooledFile;

// What the helper has to say: to the system log, and where the program's log goes, the standard error
// the program gave it (its own), as the program's lines are: "[Parlora] Disk helper: <line>". Written
// by a thread of its own, so that a reader who stalls holds no placement and no sync; lines beyond
// what may wait are counted, and the count is said with the next line written.
class Words {
public:
    static Words& ofThisProcess()
    {
        // Never destroyed: its thread may still be in a write when the process ends.
        static Words* const words = new Words();
        return *words;
    }

    void add(int priority, std::string line)
    {
        {
            std::lock_guard lock(mutex_);
            if (waiting_.size() >= maxWaiting) {
                ++dropped_;
                return;
            }
            waiting_.push_back({priority, std::move(line)});
        }
        changed_.notify_all();
    }

    // Waits until every line added is written, `patience` at most: the process may end then.
    void flush(std::chrono::milliseconds patience)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, patience, [this] { return waiting_.empty() && !writing_; });
    }

    // The program has ended: a pipe or a socket of its standard error is let go of, as the program's
    // end lets go of its own (a reader waits for the end of a pipe, and would wait for the helper's
    // placements); a terminal or a file keeps what is said after the program.
    static void programEnded()
    {
        struct stat info {};
        if (::fstat(STDERR_FILENO, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
            return;
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }

private:
    static constexpr std::size_t maxWaiting = 256;

    Words() { std::thread([this] { run(); }).detach(); }

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !waiting_.empty(); });
            auto [priority, line] = std::move(waiting_.front());
            waiting_.pop_front();
            if (const std::size_t dropped = std::exchange(dropped_, 0))
                line += " (" + std::to_string(dropped) + " lines before it were not said)";
            writing_ = true;
            lock.unlock();
            ::syslog(priority, "%s", line.c_str());
            const std::string text = "[Parlora] Disk helper: " + line + "\n";
            [[maybe_unused]] const bool written = platform::writeWhole(STDERR_FILENO, text.data(), text.size());
            lock.lock();
            writing_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<int, std::string>> waiting_;
    std::size_t dropped_ = 0;
    bool writing_ = false;
};

// One line, as syslog takes it.
__attribute__((format(printf, 2, 3))) void say(int priority, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char text[1024];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length >= 0)
        Words::ofThisProcess().add(priority, text);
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

// The quit's files, from the spool. Each chain (see SpooledFile::chain) goes in place one file after the
// other in the order the program handed them over, so that the latest state of a file lands last and
// a meeting's document after the files it names; chains go side by side, each on a thread of its own,
// so that a folder that hangs holds no file of another. Each file is synced, and its folder, once in
// place, and leaves the spool only then. While one waits, the helper
// holds the saving lock: a start of the program waits for it rather than read what these files
// replace. A file the disk refuses stays in the spool with the rest of its chain, for the next start,
// which tries them again as it tries every change the disk refuses; the lock goes once nothing is
// left to try, so that the next start does not wait for ever.
class Placer {
public:
    ~Placer()
    {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return running_.empty(); });
        releaseLocks();
    }

    // Holds `lockFile` (when given) before it answers: once the program has heard that, a start finds
    // the lock taken until the file is in place.
    int add(const fs::path& lockFile, SpooledFile file)
    {
        std::lock_guard lock(mutex_);
        if (const int failed = hold(lockFile))
            return failed;
        queue(std::move(file));
        return 0;
    }

    // What a run that ended left in the spool of `lockFile`, which this helper holds from now on.
    int takeUp(const fs::path& lockFile)
    {
        std::lock_guard lock(mutex_);
        if (const int failed = hold(lockFile))
            return failed;
        std::vector<std::string> unreadable;
        for (SpooledFile& file : platform::diskhelper::readSpool(platform::diskhelper::spoolFolder(lockFile), &unreadable))
            if (!known_.contains(file.entry))
                queue(std::move(file));
        for (const std::string& entry : unreadable)
            say(LOG_ERR, "left in the spool, not a whole entry of this version: %s", entry.c_str());
        if (unfinished_ == 0)
            releaseLocks();
        return 0;
    }

    // Answers `replyFd` once every file added before is in place: 0, or the error of one the disk
    // refused.
    void whenSettled(int replyFd)
    {
        std::unique_lock lock(mutex_);
        if (unplaced_ == 0) {
            const int refused = refused_;
            lock.unlock();
            answer(replyFd, refused);
            return;
        }
        waiting_.push_back(replyFd);
    }

private:
    // Under mutex_.
    int hold(const fs::path& lockFile)
    {
        if (lockFile.empty() || locks_.contains(lockFile))
            return 0;
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return errno;
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int failed = errno;
                ::close(fd);
                return failed;
            }
        }
        locks_.emplace(lockFile, fd);
        return 0;
    }

    // Under mutex_.
    void queue(SpooledFile file)
    {
        const std::string chain = file.chain();
        // Its chain met a refusal: it waits in the spool behind the refused file.
        if (stopped_.contains(chain))
            return;
        known_.insert(file.entry);
        ++unfinished_;
        ++unplaced_;
        chains_[chain].push_back(std::move(file));
        if (running_.insert(chain).second)
            std::thread([this, chain] { run(chain); }).detach();
    }

    // Puts the chain's files in place one after the other; once none waits, syncs what it placed (the
    // files, then their folders), so that a slow disk's syncs hold back no later file of the chain.
    void run(const std::string& chain)
    {
        std::unique_lock lock(mutex_);
        std::vector<SpooledFile> unsynced;
        for (;;) {
            std::deque<SpooledFile>& files = chains_[chain];
            if (files.empty()) {
                if (unsynced.empty())
                    break;
                lock.unlock();
                const int failed = sync(unsynced);
                lock.lock();
                for (const SpooledFile& file : unsynced) {
                    known_.erase(file.entry);
                    --unfinished_;
                    if (!failed && ::unlink(file.entry.c_str()) != 0 && errno != ENOENT)
                        say(LOG_WARNING, "cannot remove %s from the spool: %s", file.entry.c_str(), std::strerror(errno));
                }
                unsynced.clear();
                if (failed)
                    stop(chain, failed);
                if (unfinished_ == 0)
                    releaseLocks();
                continue;
            }
            SpooledFile file = std::move(files.front());
            files.pop_front();
            lock.unlock();
            const int failed = place(file);
            lock.lock();
            if (failed) {
                known_.erase(file.entry);
                --unfinished_;
                notePlaced();
                stop(chain, failed);
                if (unfinished_ == 0)
                    releaseLocks();
            } else {
                unsynced.push_back(std::move(file));
            }
        }
        chains_.erase(chain);
        running_.erase(chain);
        ended_.notify_all();
    }

    // Under mutex_: the disk refused a file of `chain`; what follows in it relies on that file and
    // stays in the spool too, with what comes later.
    void stop(const std::string& chain, int failed)
    {
        refused_ = failed;
        stopped_.insert(chain);
        for (const SpooledFile& behind : chains_[chain]) {
            known_.erase(behind.entry);
            --unfinished_;
            notePlaced();
        }
        chains_[chain].clear();
    }

    // Under mutex_: one more file is in place, or will not be in this run.
    void notePlaced()
    {
        if (--unplaced_ > 0)
            return;
        for (const int replyFd : waiting_)
            answer(replyFd, refused_);
        waiting_.clear();
    }

    // Under mutex_.
    void releaseLocks()
    {
        for (const auto& [path, fd] : locks_)
            ::close(fd);
        locks_.clear();
    }

    // Puts the file in place, as the program's quit left it, unsynced: 0, or why not (logged).
    int place(const SpooledFile& file)
    {
        platform::ReplaceSteps steps;
        steps.makeFolder = true;
        steps.placed = [this] {
            std::lock_guard lock(mutex_);
            notePlaced();
        };
        try {
            platform::replaceFile(file.target, file.bytes, file.mode, steps);
            return 0;
        } catch (const std::system_error& failure) {
            say(LOG_ERR, "%s left by the quit is not in place, kept for the next start: %s", file.target.c_str(),
                     failure.what());
            return failure.code().value() ? failure.code().value() : EIO;
        }
    }

    // Syncs the files placed, and then their folders, as the program's own saves are synced: 0, or the
    // first error (logged). A file gone meanwhile has nothing left to sync.
    static int sync(const std::vector<SpooledFile>& placed)
    {
        std::set<fs::path> files, folders;
        for (const SpooledFile& file : placed) {
            files.insert(file.target);
            folders.insert(file.target.parent_path());
        }
        const auto syncPath = [](const fs::path& path, int flags) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags);
            // A folder one may write into but not read has nothing else to sync it through.
            if (fd < 0)
                return errno == ENOENT || errno == EACCES ? 0 : errno;
            const int failed = syncResult(fd, false);
            ::close(fd);
            return failed;
        };
        for (const auto& [paths, flags] : {std::pair{&files, 0}, std::pair{&folders, O_DIRECTORY}}) {
            for (const fs::path& path : *paths) {
                if (const int failed = syncPath(path, flags)) {
                    say(LOG_ERR, "%s left by the quit is in place, not synced, kept for the next start: %s",
                             path.c_str(), std::strerror(failed));
                    return failed;
                }
            }
        }
        return 0;
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::map<std::string, std::deque<SpooledFile>> chains_;
    std::set<std::string> running_;
    std::set<std::string> stopped_;
    std::set<fs::path> known_;
    std::map<fs::path, int> locks_;
    std::vector<int> waiting_;
    // Files taken and not in place yet; not synced and out of the spool yet.
    std::size_t unplaced_ = 0;
    std::size_t unfinished_ = 0;
    int refused_ = 0;
};

// What the quit held in memory of files the disk did not take, written into them in the order handed
// over (a file's last bytes, then its header, which states them), and synced as the files the placer
// puts in place are: the helper may wait for a slow disk, the program never does.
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
            if (!failed && ::fdatasync(write.fd) != 0 && errno != EINVAL && errno != EROFS)
                failed = errno;
            if (failed)
                say(LOG_ERR, "%zu bytes the quit left for a file at %llu are not written: %s", write.bytes.size(),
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

// One request: false once the program has gone, or sent what this helper does not take (another
// version, a part longer than its kind allows): what follows on the socket cannot be told apart then.
bool serve(int socket, Syncs& syncs, Placer& placer, Writes& writes)
{
    protocol::Request request;
    char control[CMSG_SPACE(4 * sizeof(int))] = {};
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
    int fds[4] = {-1, -1, -1, -1};
    int count = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (count < 4)
                fds[count++] = fd;
            else
                ::close(fd);
        }
    }
    const auto refuse = [&](int why) {
        // The answer's socket comes last: whoever asked hears why, and waits no longer.
        if (count > 0) {
            answer(fds[count - 1], why);
            --count;
        }
        for (int i = 0; i < count; ++i)
            ::close(fds[i]);
        return false;
    };
    if (std::size_t(got) < sizeof request
        && !platform::readWhole(socket, reinterpret_cast<char*>(&request) + got, sizeof request - std::size_t(got)))
        return refuse(EPROTO);
    if (request.magic != protocol::magic || request.version != protocol::version)
        return refuse(EPROTO);
    if (!protocol::withinLimits(request, count)) {
        say(LOG_ERR, "a request breaks its bounds (kind %d, parts of %u, %u and %llu bytes): no more are taken",
                 int(request.kind), request.pathBytes, request.lockBytes,
                 static_cast<unsigned long long>(request.dataBytes));
        return refuse(EMSGSIZE);
    }
    std::string path(request.pathBytes, '\0');
    std::string lock(request.lockBytes, '\0');
    if (!platform::readWhole(socket, path.data(), path.size()) || !platform::readWhole(socket, lock.data(), lock.size()))
        return refuse(EPROTO);
    switch (request.kind) {
    case protocol::Kind::sync:
        syncs.start(fds[0], request.dataOnly != 0, fds[1]);
        return true;
    case protocol::Kind::settle:
        placer.whenSettled(fds[0]);
        return true;
    case protocol::Kind::hello:
        answer(fds[0], protocol::version);
        return true;
    case protocol::Kind::takeUp:
        answer(fds[0], placer.takeUp(lock));
        return true;
    case protocol::Kind::writeAt: {
        Writes::Write write{fds[0], 0, {}};
        std::string data(request.dataBytes, '\0');
        if (data.size() < sizeof write.offset || !platform::readWhole(socket, data.data(), data.size()))
            return refuse(EPROTO);
        std::memcpy(&write.offset, data.data(), sizeof write.offset);
        write.bytes = data.substr(sizeof write.offset);
        writes.add(std::move(write));
        answer(fds[1], 0);
        return true;
    }
    case protocol::Kind::place: {
        std::string why;
        std::optional<SpooledFile> file = platform::diskhelper::readSpooled(path, &why);
        if (!file) {
            say(LOG_ERR, "cannot take %s from the spool: %s", path.c_str(), why.c_str());
            answer(fds[0], EINVAL);
            return true;
        }
        answer(fds[0], placer.add(lock, std::move(*file)));
        return true;
    }
    }
    return refuse(EPROTO);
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
    // Started from its file's descriptor, it would be called by that descriptor's number in a list of
    // processes.
    ::prctl(PR_SET_NAME, "parlora-disk-helper");
    // A standard error the program did not have is no file this process opens next.
    if (::fcntl(STDERR_FILENO, F_GETFD) < 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0 && null != STDERR_FILENO) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }
    ::openlog("parlora-disk-helper", LOG_PID, LOG_USER);
    {
        Syncs syncs;
        Placer placer;
        Writes writes;
        while (serve(protocol::requestsFd, syncs, placer, writes)) {
        }
        ::close(protocol::requestsFd);
        Words::programEnded();
        syncs.waitAll();
    } // the placer puts every file it has in place before it ends
    Words::ofThisProcess().flush(std::chrono::seconds(2));
    return 0;
}
