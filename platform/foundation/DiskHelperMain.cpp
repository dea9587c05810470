// parlora-disk-helper: the program's syncs and the files its quit leaves, in a process that holds
// nothing else (see DiskHelper.h). Started by the program with its requests' socket as descriptor 3;
// ends once the program has closed that socket (or sent a request it does not take) and every sync
// and file it was given is done.
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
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
#include "platform/foundation/OwnFiles.h"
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

// Opens `lockFile`, made where missing, and waits until it holds it alone (another helper may hold it
// still), into `fd`: 0, or why it cannot be held (nothing is left open then).
int holdLockFile(const fs::path& lockFile, int& fd)
{
    fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int failed = errno;
            ::close(fd);
            fd = -1;
            return failed;
        }
    }
    return 0;
}

// How long a write the quit leaves waits for the lock of its track while another helper (of a run
// before) still writes that track: the requests of the program, syncs included, wait behind it, and
// the quit hears no sooner. Past it the write is not taken, and the next start mends the track's
// header from what the file holds.
constexpr std::chrono::seconds trackLockWait{3};

// holdLockFile, waiting `within` at most for another holder to let go: ETIMEDOUT then.
int holdLockFileWithin(const fs::path& lockFile, int& fd, std::chrono::milliseconds within)
{
    fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int failed = errno;
        if (failed == EINTR)
            continue;
        if (failed != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            fd = -1;
            return failed == EWOULDBLOCK ? ETIMEDOUT : failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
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
// place, and leaves the spool only then, with the older states of its file that wait there. While a
// file waits to be put in place, the helper holds the saving lock: a start of the program waits for it
// rather than read what these files replace. Once every file is in place the lock goes, whether or not
// their syncs have returned: a start then reads what they hold, and a sync of a disk that hangs holds
// no start. Until its file is synced and out of the spool, the helper holds a lock (flock) of the
// entry itself: a start leaves an entry so held to the helper, and takes up only those whose helper
// has gone. An entry that a newer state of its file ends meanwhile (DiskHelperSpool.h: the one rule of
// an entry's life) is never put in place, and never kept. A file the disk refuses stays in the spool with what its chain had queued behind it, for
// the next start, which tries them again as it tries every change the disk refuses; a file of that
// chain handed over later is tried all the same, and ends the refusal once it is in place.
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
    int add(const fs::path& lockFile, const platform::OwnFolders& roots, SpooledFile file)
    {
        std::lock_guard lock(mutex_);
        if (const int failed = hold(lockFile))
            return failed;
        rootsOf_[file.entry] = roots;
        if (!queue(std::move(file), true)) {
            rootsOf_.erase(file.entry);
            if (unplaced_ == 0)
                releaseLocks();
            return EBUSY;
        }
        return 0;
    }

    // What a run that ended left in the spool of `lockFile`, which this helper holds from now on while
    // anything of it waits to be put in place. An entry another helper still holds is its own. Only
    // files of the program's own folders `roots` are put in place; each entry's bytes are read when it
    // goes in place.
    int takeUp(const fs::path& lockFile, const platform::OwnFolders& roots)
    {
        std::lock_guard lock(mutex_);
        if (const int failed = hold(lockFile))
            return failed;
        std::vector<std::string> unreadable;
        // By the spool's one rule: the newest entry of each file that waits, the older ones ended.
        std::vector<SpooledFile> files = platform::diskhelper::keepOwn(
            platform::diskhelper::readByTheRule(platform::diskhelper::spoolFolder(lockFile), &unreadable).waiting, roots,
            &unreadable);
        for (SpooledFile& file : files)
            if (!entries_.contains(file.entry)) {
                const fs::path entry = file.entry;
                rootsOf_[entry] = roots;
                if (!queue(std::move(file), false))
                    rootsOf_.erase(entry);
            }
        for (const std::string& entry : unreadable)
            say(LOG_ERR, "not put in place from the spool: %s", entry.c_str());
        if (unplaced_ == 0)
            releaseLocks();
        return 0;
    }

    // Answers `replyFd` once every file added before is in place: 0, or the error of one the disk
    // refused and no later file of its chain has mended.
    void whenSettled(int replyFd)
    {
        std::unique_lock lock(mutex_);
        if (unplaced_ == 0) {
            const int refusal = refused();
            lock.unlock();
            answer(replyFd, refusal);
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
        int fd = -1;
        if (const int failed = holdLockFile(lockFile, fd); failed != 0)
            return failed;
        locks_.emplace(lockFile, fd);
        return 0;
    }

    // Under mutex_: takes the entry's own lock, and queues its file; false where another helper holds
    // the entry (it syncs what it put in place) or it is gone.
    bool queue(SpooledFile file, bool handedOver)
    {
        const int fd = ::open(file.entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            return false;
        struct stat info {};
        // Taken after its helper removed it (it was synced): nothing of it is left to do.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
            ::close(fd);
            return false;
        }
        const std::string chain = file.chain();
        entries_.emplace(file.entry, Entry{fd, handedOver});
        ++unplaced_;
        chains_[chain].push_back(std::move(file));
        if (running_.insert(chain).second)
            std::thread([this, chain] { run(chain); }).detach();
        return true;
    }

    // Under mutex_: the entry of `file` is no more this helper's (out of the spool, or left there for
    // the next start).
    void letGo(const SpooledFile& file)
    {
        if (const auto held = entries_.find(file.entry); held != entries_.end()) {
            ::close(held->second.fd);
            entries_.erase(held);
        }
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
                std::vector<int> heldAt;
                for (const SpooledFile& file : unsynced)
                    heldAt.push_back(entries_.at(file.entry).fd);
                lock.unlock();
                const int failed = sync(unsynced);
                if (!failed)
                    for (std::size_t i = 0; i < unsynced.size(); ++i) {
                        const SpooledFile& file = unsynced[i];
                        // The older states of its file, whoever holds them; before its own entry goes,
                        // so that none is left without a newer one.
                        platform::diskhelper::endOlder(file.entry.parent_path(), {file.target, {}, file.sequence - 1});
                        // The very entry held here alone: one that took its name since (the spool was
                        // made anew while this helper waited for the disk) is another run's.
                        platform::diskhelper::endHeld(file.entry, heldAt[i]);
                    }
                lock.lock();
                for (const SpooledFile& file : unsynced)
                    letGo(file);
                unsynced.clear();
                continue;
            }
            SpooledFile file = std::move(files.front());
            files.pop_front();
            const platform::OwnFolders roots = rootsOf_[file.entry];
            rootsOf_.erase(file.entry);
            const int held = entries_.at(file.entry).fd;
            lock.unlock();
            const Placement placed = place(file, roots, held);
            lock.lock();
            switch (placed.outcome) {
            case Placement::inPlace:
                unsynced.push_back(std::move(file));
                break;
            case Placement::ended:
            case Placement::notOwn:
            case Placement::unreadable:
                // Never put in place: a later state of its file landed meanwhile, or it is moved aside.
                // The rest of its chain relies on nothing of it.
                letGo(file);
                notePlaced();
                break;
            case Placement::refused:
                // Said before the waiting settles hear it.
                if (entries_.at(file.entry).handedOver)
                    refusals_.try_emplace(chain, Refusal{++refusalsSoFar_, placed.error});
                letGo(file);
                notePlaced();
                stop(chain);
                break;
            }
        }
        chains_.erase(chain);
        running_.erase(chain);
        ended_.notify_all();
    }

    // Under mutex_: the disk refused a file of `chain`; what the chain queued behind it relies on that
    // file and stays in the spool too, for the next start. A file of the chain handed over later is
    // tried again.
    void stop(const std::string& chain)
    {
        for (const SpooledFile& behind : chains_[chain]) {
            letGo(behind);
            rootsOf_.erase(behind.entry);
            notePlaced();
        }
        chains_[chain].clear();
    }

    // Under mutex_: the first refusal no later placement of its chain has ended, or 0.
    int refused() const
    {
        const auto first = std::min_element(refusals_.begin(), refusals_.end(),
                                             [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        return first == refusals_.end() ? 0 : first->second.error;
    }

    // Under mutex_: one more file is in place, or will not be in this run. Once none waits any more, a
    // start may read the files: the saving lock goes, the syncs may still run.
    void notePlaced()
    {
        if (--unplaced_ > 0)
            return;
        const int refusal = refused();
        for (const int replyFd : waiting_)
            answer(replyFd, refusal);
        waiting_.clear();
        releaseLocks();
    }

    // Under mutex_.
    void releaseLocks()
    {
        for (const auto& [path, fd] : locks_)
            ::close(fd);
        locks_.clear();
    }

    // What became of a file the chain put in place.
    struct Placement {
        enum Outcome {
            inPlace,    // renamed over its target, not synced yet
            ended,      // a later state of its file landed meanwhile (see DiskHelperSpool.h): never placed
            notOwn,     // no file of the program's own: moved aside, never placed
            unreadable, // its entry cannot be read any more: moved aside, never placed
            refused,    // the disk refused it (error): kept for the next start
        } outcome;
        int error = 0;
    };

    // Puts the file in place, as the program's quit left it, unsynced, where it is one of the program's
    // own files in `roots` (OwnFiles.h) and its entry, held at `held`, has not ended (logged where not).
    Placement place(const SpooledFile& file, const platform::OwnFolders& roots, int held)
    {
        platform::ReplaceSteps steps;
        steps.makeFolder = true;
        // Looked at once more right before the rename, by the spool's one rule: an entry is never put
        // in place once it ended, nor where a newer entry of its file came meanwhile.
        steps.commit = [&file, held](const std::function<void()>& rename) {
            if (!platform::diskhelper::stillNewest(file, held))
                return false;
            rename();
            return true;
        };
        bool renamed = false;
        steps.placed = [this, &renamed, chain = file.chain()] {
            renamed = true;
            std::lock_guard lock(mutex_);
            // A placement that succeeds ends a refusal of its chain.
            refusals_.erase(chain);
            notePlaced();
        };
        try {
            // An entry taken up from the spool was read for its header alone: its bytes come now, and go
            // with its placement.
            std::optional<SpooledFile> whole;
            if (file.bytes.size() != file.dataBytes) {
                whole = file;
                std::string why;
                if (!platform::diskhelper::readSpooledBytes(*whole, &why)) {
                    const std::string done = platform::diskhelper::setAside(file.entry);
                    say(LOG_ERR, "%s cannot be read any more, %s: %s", file.entry.c_str(), done.c_str(), why.c_str());
                    return {Placement::unreadable};
                }
            }
            platform::replaceOwnFile(roots, file.target, whole ? whole->bytes : file.bytes, file.mode, steps);
            if (!renamed) {
                say(LOG_NOTICE, "%s in the spool is not put in place: a later state of %s landed meanwhile",
                    file.entry.c_str(), file.target.c_str());
                return {Placement::ended};
            }
            return {Placement::inPlace};
        } catch (const platform::NotOwnFile& refused) {
            const std::string done = platform::diskhelper::setAside(file.entry);
            say(LOG_ERR, "%s in the spool is never put in place, %s: %s", file.entry.c_str(), done.c_str(), refused.what());
            return {Placement::notOwn};
        } catch (const std::system_error& failure) {
            say(LOG_ERR, "%s left by the quit is not in place, kept for the next start: %s", file.target.c_str(),
                     failure.what());
            return {Placement::refused, failure.code().value() ? failure.code().value() : EIO};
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

    // An entry this helper holds: the descriptor of its lock, and whether the program handed it over
    // (not taken up from a run that ended): only such a refusal is the program's quit's to hear.
    struct Entry {
        int fd;
        bool handedOver;
    };

    std::mutex mutex_;
    std::condition_variable ended_;
    std::map<std::string, std::deque<SpooledFile>> chains_;
    std::set<std::string> running_;
    std::map<fs::path, Entry> entries_;
    std::map<fs::path, int> locks_;
    // The program's own folders each queued entry may go to, as its request named them.
    std::map<fs::path, platform::OwnFolders> rootsOf_;
    std::vector<int> waiting_;
    // Files taken and not in place yet.
    std::size_t unplaced_ = 0;
    // By chain: the disk's refusal of a file handed over, until a later placement of the chain, with
    // its place among the refusals (the first one is the one a settle hears).
    struct Refusal {
        std::uint64_t order;
        int error;
    };
    std::map<std::string, Refusal> refusals_;
    std::uint64_t refusalsSoFar_ = 0;
};

// What the quit held in memory of files the disk did not take, written into them in the order handed
// over (a file's last bytes, then its header, which states them), and synced as the files the placer
// puts in place are: the helper may wait for a slow disk, the program never does. A write given with
// a lock file holds that lock from before the program hears that it was taken until it and every
// later write with the same lock are written: a start that reads the file meanwhile would take what
// is still on its way for missing. The sync after the last one runs without it, as what a reader sees
// is in the file by then.
class Writes {
public:
    struct Write {
        int fd;
        std::uint64_t offset;
        std::string bytes;
        fs::path lock;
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

    // 0, or why the lock cannot be held (the write is not taken then). Called by the thread that
    // reads the requests alone.
    int add(Write write)
    {
        int fd = -1;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                auto held = write.lock.empty() ? held_.end() : held_.find(write.lock);
                if (write.lock.empty() || held != held_.end() || fd >= 0) {
                    if (!write.lock.empty()) {
                        if (held == held_.end())
                            held = held_.emplace(write.lock, Held{fd, 0}).first;
                        ++held->second.writes;
                    }
                    writes_.push_back(std::move(write));
                    break;
                }
            }
            // Another helper's, of a run before, may still write the same file: this write follows it,
            // for a while, waited for without the lock that the writing thread takes.
            if (const int failed = holdLockFileWithin(write.lock, fd, trackLockWait); failed != 0)
                return failed;
        }
        changed_.notify_all();
        return 0;
    }

private:
    // Under mutex_: one write given with `lock` is written; the lock goes with the last one.
    void written(const fs::path& lock)
    {
        const auto held = held_.find(lock);
        if (held == held_.end() || --held->second.writes > 0)
            return;
        ::close(held->second.fd);
        held_.erase(held);
    }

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
            if (!write.lock.empty()) {
                std::lock_guard held(mutex_);
                written(write.lock);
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

    struct Held {
        int fd;
        int writes; // given with the lock and not written yet
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Write> writes_;
    std::map<fs::path, Held> held_;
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
    case protocol::Kind::takeUp: {
        std::string roots(request.dataBytes, '\0');
        if (!platform::readWhole(socket, roots.data(), roots.size()))
            return refuse(EPROTO);
        answer(fds[0], placer.takeUp(lock, protocol::rootsOf(roots)));
        return true;
    }
    case protocol::Kind::writeAt: {
        Writes::Write write{fds[0], 0, {}, lock};
        std::string data(request.dataBytes, '\0');
        if (data.size() < sizeof write.offset || !platform::readWhole(socket, data.data(), data.size()))
            return refuse(EPROTO);
        std::memcpy(&write.offset, data.data(), sizeof write.offset);
        write.bytes = data.substr(sizeof write.offset);
        const int fd = write.fd;
        if (const int failed = writes.add(std::move(write))) {
            say(LOG_ERR, "a write the quit left is not taken: its lock %s cannot be held: %s", lock.c_str(),
                std::strerror(failed));
            ::close(fd);
            answer(fds[1], failed);
            return true;
        }
        answer(fds[1], 0);
        return true;
    }
    case protocol::Kind::place: {
        std::string roots(request.dataBytes, '\0');
        if (!platform::readWhole(socket, roots.data(), roots.size()))
            return refuse(EPROTO);
        std::string why;
        std::optional<SpooledFile> file = platform::diskhelper::readSpooled(path, &why);
        if (!file) {
            say(LOG_ERR, "cannot take %s from the spool: %s", path.c_str(), why.c_str());
            answer(fds[0], EINVAL);
            return true;
        }
        // The program names its own folders; a target outside them is refused before it is taken. By
        // its name alone: this thread reads every request, and the target's disk may hang.
        if (!platform::beneath(protocol::rootsOf(roots), file->target)) {
            say(LOG_ERR, "%s is never put in place: not in the program's own folders", file->target.c_str());
            answer(fds[0], EPERM);
            return true;
        }
        answer(fds[0], placer.add(lock, protocol::rootsOf(roots), std::move(*file)));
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
