#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace testsupport {

// A disk of a few megabytes for one test: a tmpfs mounted on `folder` while the object lives, with room
// for `files` more files (0: as many as its bytes allow). Mounting needs the right to (root, as on CI);
// without it the disk is unavailable and says why.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, std::uintmax_t bytes, std::uintmax_t files = 0) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        // The disk's own folder takes one of its files.
        const std::string options =
            "size=" + std::to_string(bytes) + ",mode=0700" + (files ? ",nr_inodes=" + std::to_string(files + 1) : std::string());
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) mounted_ = true;
        else reason_ = "cannot mount a tmpfs on " + folder_.string() + ": " + std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool available() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    std::uintmax_t freeBytes() const { return std::filesystem::space(folder_).available; }
    // The disk turns read-only with what it holds, as a disk the system remounts after errors.
    bool remountReadOnly() {
        return mounted_ && ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    // Fills what is left of the disk with `name`, so the next write of any size finds no room.
    void fill(const std::string& name = "füllung") {
        std::FILE* file = std::fopen((folder_ / name).c_str(), "wb");
        if (!file) return;
        static const char block[4096] = {};
        while (std::fwrite(block, 1, sizeof block, file) == sizeof block) {}
        while (std::fwrite(block, 1, 1, file) == 1) {}
        std::fclose(file);
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string reason_;
};

} // namespace testsupport
