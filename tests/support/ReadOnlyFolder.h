#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace testsupport {

// An empty folder that nothing can be written into while the object lives, for root too: a read-only
// tmpfs mounted on it. Where mounting is not allowed (a user without the right to) the folder's
// permission bits do the same for that user, who is not root. Without either the folder is
// unavailable and says why.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0) {
            mounted_ = true;
            return;
        }
        const std::string mountError = std::strerror(errno);
        if (::geteuid() != 0) {
            std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            locked_ = true;
            return;
        }
        reason_ = "cannot mount a read-only tmpfs on " + folder_.string() + ": " + mountError;
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        std::error_code ignored;
        if (locked_) std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool available() const { return mounted_ || locked_; }
    const std::string& reason() const { return reason_; }
    // Whether the folder is a read-only disk (else only its permissions forbid writing).
    bool readOnlyDisk() const { return mounted_; }
    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    bool locked_ = false;
    std::string reason_;
};

} // namespace testsupport
