// hung_folder <source> <mountpoint> <control>
//
// Mounts a read-only view of <source> at <mountpoint> with FUSE, whose every look (a file's
// attributes, an open, a read) waits for as long as the file <control>/hold exists: a folder that
// stops answering and answers again, as a network share or a sleeping disk does. Each look that had
// to wait is counted in <control>/held (the count as text), so a test sees that a read is held now.
// Runs in the foreground until SIGTERM, which unmounts. Nothing is cached by the kernel: each look
// reaches this program (where the kernel does not let looks into one folder run side by side, those
// at names it has not met yet reach it one after the other; see init).
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::filesystem::path source, control;
std::atomic<int> held{0};
// Looks held at the same time write the count one after the other, the latest count last.
std::mutex counting;

std::string real(const char* path) { return (source / std::string(path).substr(1)).string(); }

// Waits while the hold file exists; counts a look that had to.
void answerWhenLetGo() {
    std::error_code error;
    if (!std::filesystem::exists(control / "hold", error)) return;
    ++held;
    {
        std::lock_guard lock(counting);
        const auto written = control / "held.part";
        std::ofstream(written) << held.load();
        std::filesystem::rename(written, control / "held", error);
    }
    while (std::filesystem::exists(control / "hold", error))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    answerWhenLetGo();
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
    if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    const int fd = ::open(real(path).c_str(), O_RDONLY);
    if (fd == -1) return -errno;
    file->fh = std::uint64_t(fd);
    return 0;
}

int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    answerWhenLetGo();
    const ssize_t got = ::pread(int(file->fh), buffer, size, offset);
    return got == -1 ? -errno : int(got);
}

int release(const char*, fuse_file_info* file) {
    ::close(int(file->fh));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <source> <mountpoint> <control>\n", argv[0]);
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
    std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"),
                               const_cast<char*>("ro,fsname=hung_folder")};
    return fuse_main(int(args.size()), args.data(), &operations, nullptr);
}
