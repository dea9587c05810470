#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace testsupport {

// One of the file system's inode flags (chattr) on a file or folder while the object lives, which
// binds root too. Setting it needs the right to (root, as on CI) and a file system that keeps the flag
// (ext4, tmpfs); without either the entry is left alone and says why. The flag goes with the object,
// so the entry can be cleaned up.
class InodeFlag {
public:
    InodeFlag(const std::filesystem::path& entry, int flag, const char* name) : entry_(entry), flag_(flag) {
        set_ = setFlag(true);
        if (!set_) reason_ = "cannot mark " + entry_.string() + " " + name + ": " + std::strerror(errno);
    }
    ~InodeFlag() {
        if (set_) setFlag(false);
    }
    InodeFlag(const InodeFlag&) = delete;
    InodeFlag& operator=(const InodeFlag&) = delete;

    bool available() const { return set_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return entry_; }

private:
    bool setFlag(bool on) {
        const int fd = ::open(entry_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | flag_ : flags & ~flag_;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        const int error = errno;
        if (fd >= 0) ::close(fd);
        errno = error;
        return done;
    }

    std::filesystem::path entry_;
    int flag_;
    bool set_ = false;
    std::string reason_;
};

// A file or folder that nobody may change, rename, replace or remove (chattr +i).
class ImmutableFile : public InodeFlag {
public:
    explicit ImmutableFile(const std::filesystem::path& entry) : InodeFlag(entry, FS_IMMUTABLE_FL, "immutable") {}
};

// A folder in which files can be made, but no entry renamed, replaced or removed (chattr +a).
class AppendOnlyFolder : public InodeFlag {
public:
    explicit AppendOnlyFolder(const std::filesystem::path& folder)
        : InodeFlag((std::filesystem::create_directories(folder), folder), FS_APPEND_FL, "append-only") {}
};

} // namespace testsupport
