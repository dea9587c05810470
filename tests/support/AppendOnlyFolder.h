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

// A folder that only allows appending while the object lives (chattr +a): files can be made in it,
// but no entry renamed, replaced or removed, by root neither. Setting the flag needs the right to
// (root, as on CI) and a file system that keeps it (ext4, tmpfs); without either the folder is left
// alone and says why. The flag goes with the object, so the folder can be cleaned up.
class AppendOnlyFolder {
public:
    explicit AppendOnlyFolder(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        set_ = setFlag(true, &reason_);
    }
    ~AppendOnlyFolder() {
        if (set_) setFlag(false, nullptr);
    }
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;

    bool available() const { return set_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return folder_; }

private:
    bool setFlag(bool on, std::string* reason) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!done && reason) *reason = "cannot mark " + folder_.string() + " append-only: " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return done;
    }

    std::filesystem::path folder_;
    bool set_ = false;
    std::string reason_;
};

} // namespace testsupport
