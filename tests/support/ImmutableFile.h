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

// A file that nobody may change, rename, replace or remove while the object lives, root neither: the
// file system's immutable flag (chattr +i). Setting it needs the right to (root, as on CI) and a file
// system that keeps the flag (ext4, tmpfs); without either the file is left alone and says why.
class ImmutableFile {
public:
    explicit ImmutableFile(const std::filesystem::path& file) : file_(file) {
        if (!setFlag(true, &reason_)) return;
        set_ = true;
    }
    ~ImmutableFile() {
        if (set_) setFlag(false, nullptr);
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool available() const { return set_; }
    const std::string& reason() const { return reason_; }

private:
    bool setFlag(bool on, std::string* reason) {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!done && reason) *reason = "cannot mark " + file_.string() + " immutable: " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return done;
    }

    std::filesystem::path file_;
    bool set_ = false;
    std::string reason_;
};

} // namespace testsupport
