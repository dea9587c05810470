#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "testing/TempDir.h"

// The file-system shutdown that test suites of file systems use to cut the power: nothing written
// after it reaches the disk, neither data nor the journal (linux/fs.h; older headers lack it).
#ifndef FS_IOC_SHUTDOWN
#define FS_IOC_SHUTDOWN _IOR('X', 125, std::uint32_t)
#endif
#ifndef FS_GOING_DOWN_NOLOGFLUSH
#define FS_GOING_DOWN_NOLOGFLUSH 2
#endif

namespace testsupport {

// The file systems a disk can be made with. They keep different things across a cut: xfs brought a
// deleted meeting back where ext4 had lost it.
enum class DiskFormat { ext4, xfs };

inline const char* toString(DiskFormat format) { return format == DiskFormat::ext4 ? "ext4" : "xfs"; }

// Every format, for tests that run each power cut on all of them (INSTANTIATE_TEST_SUITE_P's values).
inline constexpr DiskFormat kDiskFormats[] = {DiskFormat::ext4, DiskFormat::xfs};

// Puts what was written so far to the file system holding `path` on its disk; the machine's other
// disks are left alone (a sync of them all waits for the slowest of them).
inline bool syncFileSystemOf(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    return synced;
}

// A fresh file system of its own, on a loop device over a file, mounted on `folder()` while the
// object lives, whose power can be cut and which then comes back as a machine does after the cut.
// Needs root, loop devices and the format's mkfs (e2fsprogs, xfsprogs); without them the disk is
// unavailable and reason() says why. The mount and the loop device go with the object, also when a
// test fails half-way.
class PowerCutDisk {
public:
    explicit PowerCutDisk(DiskFormat format = DiskFormat::ext4, std::uintmax_t bytes = 64u << 20) : format_(format) {
        // mkfs.xfs refuses file systems below 300 MiB; the image is sparse, so the size costs nothing.
        if (format_ == DiskFormat::xfs) bytes = std::max<std::uintmax_t>(bytes, 320u << 20);
        std::filesystem::create_directories(folder());
        if (::geteuid() != 0) {
            reason_ = "mounting a loop device needs root";
            return;
        }
        std::error_code error;
        if (!std::filesystem::exists("/dev/loop-control", error)) {
            reason_ = "no /dev/loop-control on this machine";
            return;
        }
        {
            const int image = ::open(imagePath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (image < 0 || ::ftruncate(image, off_t(bytes)) != 0) {
                reason_ = "cannot make the disk image: " + std::string(std::strerror(errno));
                if (image >= 0) ::close(image);
                return;
            }
            ::close(image);
        }
        const std::string command = format_ == DiskFormat::ext4
                                        ? "mkfs.ext4 -q -F '" + imagePath().string() + "' >/dev/null 2>&1"
                                        : "mkfs.xfs -q -f '" + imagePath().string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            reason_ = format_ == DiskFormat::ext4 ? "mkfs.ext4 failed or is missing (e2fsprogs)"
                                                  : "mkfs.xfs failed or is missing (xfsprogs)";
            return;
        }
        if (!attach()) return;
        if (!mount()) return;
    }
    ~PowerCutDisk() {
        if (mounted_) ::umount2(folder().c_str(), MNT_DETACH);
        detach();
    }
    PowerCutDisk(const PowerCutDisk&) = delete;
    PowerCutDisk& operator=(const PowerCutDisk&) = delete;

    bool available() const { return mounted_; }
    DiskFormat format() const { return format_; }
    const std::string& reason() const { return reason_; }
    std::filesystem::path folder() const { return root_.path() / "mounted"; }

    // The power goes: what the file system has not written by now never reaches the disk, and every
    // use of it fails from here on (EIO).
    bool cut() {
        const int fd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail("cannot open the mount to cut it");
        std::uint32_t flags = FS_GOING_DOWN_NOLOGFLUSH;
        const bool cut = ::ioctl(fd, FS_IOC_SHUTDOWN, &flags) == 0;
        const int error = errno;
        ::close(fd);
        errno = error;
        return cut || fail("FS_IOC_SHUTDOWN failed");
    }

    // What was written to this disk so far reaches it, as time would put it there.
    bool sync() const { return syncFileSystemOf(folder()); }

    // The machine is back: the file system is mounted afresh from what reached the disk. Every file
    // of it must be closed first; one that a disk helper's thread still lets go of (its sync answered
    // the cut's error just now) is waited for.
    bool comeBack() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (mounted_ && ::umount(folder().c_str()) != 0) {
            if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) return fail("cannot unmount after the cut");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mounted_ = false;
        // Where the last hold on the cut file system was such a thread's, ending as the unmount ran,
        // the kernel tears the file system down after the unmount returned; a mount before that gets
        // the cut one back, every use failing. Gone, it no longer holds its device for itself.
        for (;;) {
            const int device = ::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            if (device >= 0) {
                ::close(device);
                break;
            }
            if (errno != EBUSY || std::chrono::steady_clock::now() > deadline)
                return fail("the cut file system does not let go of " + device_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return mount();
    }

private:
    std::filesystem::path imagePath() const { return root_.path() / "disk.img"; }

    bool fail(const std::string& what) {
        reason_ = what + ": " + std::strerror(errno);
        return false;
    }

    bool attach() {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) return fail("cannot open /dev/loop-control");
        const int image = ::open(imagePath().c_str(), O_RDWR | O_CLOEXEC);
        // Other programs take loop devices too: a device taken between the question and the claim is
        // asked for again.
        for (int attempt = 0; attempt < 20 && loop_ < 0; ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) break;
            device_ = "/dev/loop" + std::to_string(number);
            std::error_code error;
            if (!std::filesystem::exists(device_, error))
                ::mknod(device_.c_str(), S_IFBLK | 0660, makedev(7, unsigned(number)));
            const int fd = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) break;
            if (::ioctl(fd, LOOP_SET_FD, image) == 0) {
                loop_ = fd;
                break;
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int error = errno;
        ::close(image);
        ::close(control);
        errno = error;
        return loop_ >= 0 || fail("cannot attach the image to a loop device");
    }

    void detach() {
        if (loop_ < 0) return;
        // A device still held (a mount that a failed test left to the lazy unmount) lets go of the
        // image by itself once its last user is gone.
        ::ioctl(loop_, LOOP_CLR_FD, 0);
        ::close(loop_);
        loop_ = -1;
    }

    bool mount() {
        if (::mount(device_.c_str(), folder().c_str(), toString(format_), 0, nullptr) != 0)
            return fail(std::string("cannot mount the ") + toString(format_) + " of " + device_);
        mounted_ = true;
        return true;
    }

    DiskFormat format_;
    // The image in memory: the disk's flushes take what the tests are written for, however slow the
    // machine's own disk is (a loop device over it waits for that disk's every flush).
    TempDir root_{memoryTemporaryFolder()};
    std::string device_;
    int loop_ = -1;
    bool mounted_ = false;
    std::string reason_;
};

} // namespace testsupport
