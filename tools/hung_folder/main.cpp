// hung_folder <source> <mountpoint> <control> [--slow-sync <milliseconds>]
//
// Mounts a read-only view of <source> at <mountpoint> with FUSE, whose every operation (a lookup, a
// file's attributes, a listing, an open, a read; with --slow-sync also each create, write, sync,
// rename, removal and change of attributes) waits for as long as the file <control>/hold exists: a
// folder that stops answering and answers again, as a network share or a sleeping disk does. Each
// operation that had to wait is counted in <control>/held (the count as text), so a test sees that
// one is held now. Only the closing of a file is never held: the kernel sends it after the caller's
// close has returned, so holding it would hold nobody. While <control>/hold-names exists, every
// operation waits but a look at the attributes of the root itself, as a share's mount point answers
// from the attribute cache while its server is gone; those that wait are counted in <control>/held too.
// With --slow-sync the view can be written as well (files and folders made, written, renamed,
// removed), and every sync of a file or a folder (fsync, fdatasync) takes that long before it
// reaches <source>: a slow USB stick, a network share. The syncs begun and those done are counted in
// <control>/syncs-begun and <control>/syncs-done, and <control>/syncs-log names each begun, a line
// each; <control>/last-sync-begun names the path ("/a/b")
// of the sync begun last, and <control>/syncs-running the paths of those under way, one a line.
// Runs in the foreground until SIGTERM, which unmounts. Nothing is cached by the kernel: each look
// reaches this program (where the kernel does not let looks into one folder run side by side, those
// at names it has not met yet reach it one after the other; see init).
//
// A look can also be made to fail, as a disk with a bad sector or a file without permission does:
// each line of <control>/fail, "<look> <errno> <path>" with look one of stat, open, read and path
// relative to <source> (the rest of the line), makes that look at that path fail with that error
// number. The file is read at every look, so a failure starts and ends as the file changes. With
// --slow-sync, look "sync" makes the syncs of that file or folder fail after their wait, as a disk
// that cannot write back what it holds does (EIO, ENOSPC), look "write" its writes (EIO, ENOSPC),
// and look "rename" the renames onto that path (EACCES, EROFS, EIO: a disk that refuses new names);
// and every write waits for as long as <control>/hold-writes exists, counted in <control>/writes-held;
// every sync, after its wait, for as long as <control>/hold-syncs exists (only the syncs of the paths
// it names, one a line, where it names any). Where <control>/sync-milliseconds holds a number, a
// sync begun from then on takes that long instead (a disk that answers quickly again).
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

std::filesystem::path source, control;
std::atomic<int> held{0};
std::atomic<int> syncsBegun{0}, syncsDone{0};
std::atomic<int> writesHeld{0};
int slowSyncMilliseconds = -1; // writable, with slow syncs, from 0 on
// Looks held at the same time write the count one after the other, the latest count last.
std::mutex counting;

// Replaces <control>/<name> with the text, whole, so a reader never sees a part of it.
void writeControl(const char* name, const std::string& text) {
    std::lock_guard lock(counting);
    std::error_code error;
    const auto written = control / (std::string(name) + ".part");
    std::ofstream(written) << text;
    std::filesystem::rename(written, control / name, error);
}

void writeCount(const char* name, int count) { writeControl(name, std::to_string(count)); }

// The paths whose syncs are under way, with their number; a path synced twice at once is there twice.
std::mutex runningSyncs;
std::multiset<std::string> running;

void markSync(const char* path, bool begun) {
    std::lock_guard lock(runningSyncs);
    if (begun)
        running.insert(path);
    else
        running.erase(running.find(path));
    std::string lines;
    for (const std::string& each : running) lines += each + "\n";
    writeControl("syncs-running", lines);
}

std::string real(const char* path) { return (source / std::string(path).substr(1)).string(); }

// Waits while the hold file exists, or the names' hold unless `rootAttributes` (a look at the
// attributes of the root); counts a look that had to.
void answerWhenLetGo(bool rootAttributes = false) {
    std::error_code error;
    const auto holding = [&] {
        return std::filesystem::exists(control / "hold", error)
               || (!rootAttributes && std::filesystem::exists(control / "hold-names", error));
    };
    if (!holding()) return;
    writeCount("held", ++held);
    while (holding())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The error number <control>/fail gives for this look at `path` ("/a/b"); 0: the look answers.
int failure(const char* look, const char* path) {
    std::ifstream rules(control / "fail");
    const std::string relative = std::string(path).substr(1);
    for (std::string line; std::getline(rules, line);) {
        std::istringstream rule(line);
        std::string ruleLook, rulePath;
        int error = 0;
        if (!(rule >> ruleLook >> error) || ruleLook != look) continue;
        rule.get(); // the space before the path
        if (std::getline(rule, rulePath) && rulePath == relative) return error;
    }
    return 0;
}

void* init(fuse_conn_info* connection, fuse_config* config) {
    // Looks at different names of one folder wait each on its own, as on a share, where the kernel
    // offers it. Where it does not, a name first looked up while the folder hangs waits in the kernel
    // behind the look before it, without reaching this program; a name already known is looked at
    // again on its own.
    if (connection->capable & FUSE_CAP_PARALLEL_DIROPS) connection->want |= FUSE_CAP_PARALLEL_DIROPS;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    config->kernel_cache = 0;
    return nullptr;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
    answerWhenLetGo(std::string(path) == "/");
    if (const int error = failure("stat", path)) return -error;
    return ::lstat(real(path).c_str(), st) == -1 ? -errno : 0;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    answerWhenLetGo();
    DIR* dir = ::opendir(real(path).c_str());
    if (!dir) return -errno;
    while (const dirent* entry = ::readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags(0));
    ::closedir(dir);
    return 0;
}

int open(const char* path, fuse_file_info* file) {
    answerWhenLetGo();
    if (const int error = failure("open", path)) return -error;
    if ((file->flags & O_ACCMODE) != O_RDONLY && slowSyncMilliseconds < 0) return -EROFS;
    const int fd = ::open(real(path).c_str(), file->flags & ~(O_CREAT | O_EXCL | O_NOCTTY));
    if (fd == -1) return -errno;
    file->fh = std::uint64_t(fd);
    return 0;
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    answerWhenLetGo();
    if (const int error = failure("read", path)) return -error;
    const ssize_t got = ::pread(int(file->fh), buffer, size, offset);
    return got == -1 ? -errno : int(got);
}

// A close waits for the flush, so a close is held as well.
int flush(const char*, fuse_file_info*) {
    answerWhenLetGo();
    return 0;
}

int checkAccess(const char* path, int mode) {
    answerWhenLetGo();
    return ::access(real(path).c_str(), mode) == -1 ? -errno : 0;
}

int folderStatistics(const char* path, struct statvfs* st) {
    answerWhenLetGo();
    return ::statvfs(real(path).c_str(), st) == -1 ? -errno : 0;
}

int release(const char*, fuse_file_info* file) {
    ::close(int(file->fh));
    return 0;
}

int opendir(const char* path, fuse_file_info*) {
    answerWhenLetGo();
    std::error_code error;
    return std::filesystem::is_directory(real(path), error) ? 0 : -ENOTDIR;
}

// What the writable view adds (only with --slow-sync).

// Whether <control>/hold-syncs holds the sync of `path`: it exists, and is empty or names the path
// on a line of its own.
bool syncHeld(const char* path) {
    std::ifstream in(control / "hold-syncs");
    if (!in) return false;
    bool named = false;
    for (std::string line; std::getline(in, line);) {
        if (line == path) return true;
        named = named || !line.empty();
    }
    return !named;
}

// The sync waits first, as a slow disk makes its caller wait, and then puts the data on <source>'s disk
// (or fails as <control>/fail says for `path`).
int slowSync(const char* path, int fd, int datasync) {
    {
        // Every sync in the order begun, listed before it is counted: a test that sees the count finds
        // as many lines.
        std::lock_guard lock(counting);
        std::ofstream(control / "syncs-log", std::ios::app) << path << "\n";
    }
    // Counted before it is named: a test that sees the name finds the sync in the count.
    writeCount("syncs-begun", ++syncsBegun);
    writeControl("last-sync-begun", path);
    markSync(path, true);
    int wait = slowSyncMilliseconds;
    if (std::ifstream given(control / "sync-milliseconds"); given) given >> wait;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(wait, 0)));
    // A disk that hangs: the sync ends only once the test lets it.
    while (syncHeld(path))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int result = failure("sync", path);
    result = result ? -result : (datasync ? ::fdatasync(fd) : ::fsync(fd)) == -1 ? -errno : 0;
    markSync(path, false);
    writeCount("syncs-done", ++syncsDone);
    return result;
}

int fsync(const char* path, int datasync, fuse_file_info* file) {
    answerWhenLetGo();
    return slowSync(path, int(file->fh), datasync);
}

int fsyncdir(const char* path, int datasync, fuse_file_info*) {
    answerWhenLetGo();
    const int fd = ::open(real(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd == -1) return -errno;
    const int result = slowSync(path, fd, datasync);
    ::close(fd);
    return result;
}

int create(const char* path, mode_t mode, fuse_file_info* file) {
    answerWhenLetGo();
    const int fd = ::open(real(path).c_str(), file->flags, mode);
    if (fd == -1) return -errno;
    file->fh = std::uint64_t(fd);
    return 0;
}

int write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    answerWhenLetGo();
    // A disk that stops taking writes (a stick that stalls, a share that went away) and takes them again.
    std::error_code error;
    if (std::filesystem::exists(control / "hold-writes", error)) {
        writeCount("writes-held", ++writesHeld);
        while (std::filesystem::exists(control / "hold-writes", error))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (path)
        if (const int failed = failure("write", path)) return -failed;
    const ssize_t done = ::pwrite(int(file->fh), buffer, size, offset);
    return done == -1 ? -errno : int(done);
}

int truncate(const char* path, off_t size, fuse_file_info* file) {
    answerWhenLetGo();
    const int result = file ? ::ftruncate(int(file->fh), size) : ::truncate(real(path).c_str(), size);
    return result == -1 ? -errno : 0;
}

int chmod(const char* path, mode_t mode, fuse_file_info*) {
    answerWhenLetGo();
    return ::chmod(real(path).c_str(), mode) == -1 ? -errno : 0;
}

int utimens(const char* path, const timespec times[2], fuse_file_info*) {
    answerWhenLetGo();
    return ::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == -1 ? -errno : 0;
}

int makeFolder(const char* path, mode_t mode) {
    answerWhenLetGo();
    return ::mkdir(real(path).c_str(), mode) == -1 ? -errno : 0;
}
int removeFolder(const char* path) {
    answerWhenLetGo();
    return ::rmdir(real(path).c_str()) == -1 ? -errno : 0;
}
int removeFile(const char* path) {
    answerWhenLetGo();
    return ::unlink(real(path).c_str()) == -1 ? -errno : 0;
}

int rename(const char* from, const char* to, unsigned int flags) {
    answerWhenLetGo();
    if (flags) return -EINVAL;
    if (const int failed = failure("rename", to)) return -failed;
    return ::rename(real(from).c_str(), real(to).c_str()) == -1 ? -errno : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[4]) == "--slow-sync") slowSyncMilliseconds = std::atoi(argv[5]);
    if ((argc != 4 && argc != 6) || (argc == 6 && slowSyncMilliseconds < 0)) {
        std::fprintf(stderr, "usage: %s <source> <mountpoint> <control> [--slow-sync <milliseconds>]\n", argv[0]);
        return 2;
    }
    source = argv[1];
    control = argv[3];
    fuse_operations operations{};
    operations.init = init;
    operations.getattr = getattr;
    operations.readdir = readdir;
    operations.open = open;
    operations.read = read;
    operations.release = release;
    operations.flush = flush;
    operations.opendir = opendir;
    operations.access = checkAccess;
    operations.statfs = folderStatistics;
    const bool writable = slowSyncMilliseconds >= 0;
    if (writable) {
        operations.fsync = fsync;
        operations.fsyncdir = fsyncdir;
        operations.create = create;
        operations.write = write;
        operations.truncate = truncate;
        operations.chmod = chmod;
        operations.utimens = utimens;
        operations.mkdir = makeFolder;
        operations.rmdir = removeFolder;
        operations.unlink = removeFile;
        operations.rename = rename;
    }
    std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"),
                               const_cast<char*>(writable ? "fsname=hung_folder" : "ro,fsname=hung_folder")};
    return fuse_main(int(args.size()), args.data(), &operations, nullptr);
}
