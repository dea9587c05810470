/*
 * Keeps writers of one folder apart with a flock on a hidden file beside it, lets the holder build
 * its output in a hidden temporary folder, and renames that into place. The constructor normalises
 * the target, locks, clears leftovers and makes the temporary folder; place() swaps it in; the
 * destructor drops an unplaced folder and then the lock. Leftovers are recognised by name prefix
 * alone, so each hidden folder's name has to begin with partialStem().
 */
#include "conversion/common/FolderPlacement.h"

#include "conversion/common/LockFile.h"
#include "conversion/common/OutputError.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace convertwhisper {
namespace {

namespace fs = std::filesystem;

std::error_code lastError() { return {errno, std::generic_category()}; }

// Does not follow links, so a dangling symlink at the path still counts as present.
bool pathExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// For "/m/tiny" this gives ".tiny.partial-", the prefix that recover() searches for.
std::string partialStem(const fs::path& target) { return "." + target.filename().string() + ".partial-"; }

// Only ever called under the lock, so no other placement is writing any of these.
void recover(const fs::path& target) {
    const std::string stem = partialStem(target);
    std::error_code error;
    bool targetThere = pathExists(target);
    // Collected first and changed afterwards, because a directory_iterator need not reflect
    // entries renamed or deleted while it runs.
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(target.parent_path(), error))
        if (entry.path().filename().string().starts_with(stem)) leftovers.push_back(entry.path());
    for (const fs::path& leftover : leftovers) {
        // Only a ".previous" folder is put back, being the complete old one; any other leftover
        // may be half written. Once the target is there, further ".previous" folders are deleted
        // too.
        if (!targetThere && leftover.string().ends_with(".previous") && fs::is_directory(leftover, error)) {
            fs::rename(leftover, target, error);
            if (!error) {
                targetThere = true;
                continue;
            }
        }
        fs::remove_all(leftover, error);
    }
}

fs::path normalTarget(const fs::path& target) {
    fs::path normal = fs::absolute(target).lexically_normal();
    // "/m/tiny/" has an empty file name, so its parent path "/m/tiny" is taken; otherwise the lock
    // would be named "..lock" and lie inside the folder itself.
    if (normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

fs::path lockPathOf(const fs::path& target) { return target.parent_path() / ("." + target.filename().string() + ".lock"); }

// The lock's descriptor, or -1 when another placement into the target holds it.
int takeLock(const fs::path& target) {
    const fs::path lockPath = lockPathOf(target);
    // The holder removes the lock file before it lets go, so a lock taken on a file no longer at the
    // path guards nothing: such a lock is dropped and the file at the path is taken instead.
    for (int attempt = 0;; ++attempt) {
        // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and with it
        // the lock.
        const int descriptor = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (descriptor < 0) throw OutputError("cannot open " + lockPath.string(), lastError());
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            // Saved before close(), which may overwrite errno.
            const auto code = lastError();
            ::close(descriptor);
            if (code == std::errc::resource_unavailable_try_again) return -1;
            throw OutputError("cannot lock " + lockPath.string(), code);
        }
        struct stat locked {}, named {};
        if (::fstat(descriptor, &locked) == 0 && ::stat(lockPath.c_str(), &named) == 0 && locked.st_ino == named.st_ino &&
            locked.st_dev == named.st_dev)
            return descriptor;
        ::close(descriptor);
        // Attempts 0 to 9 make ten tries before the path is reported as busy.
        if (attempt > 8) throw OutputError("cannot lock " + lockPath.string(), std::make_error_code(std::errc::device_or_resource_busy));
    }
}

// The order matters: were the descriptor closed first, another placement could lock the file and
// then have it unlinked under it.
void releaseLock(const fs::path& target, int descriptor) {
    // Still held here, so nobody else is using it; no lock file is left behind.
    ::unlink(lockPathOf(target).c_str());
    ::close(descriptor);
}

} // namespace

FolderPlacement::FolderPlacement(const fs::path& target) : target_(normalTarget(target)) {
    const fs::path parent = target_.parent_path();
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) throw OutputError("cannot create " + parent.string() + " (" + error.message() + ")", error);
    lock_ = takeLock(target_);
    if (lock_ < 0)
        throw OutputError("another conversion into " + target_.string() + " is at work",
                          std::make_error_code(std::errc::resource_unavailable_try_again));
    // The destructor does not run for an object whose constructor throws, so the lock has to be
    // released here.
    try {
        recover(target_);
        // mkdtemp() replaces the six X in place with a unique ending and creates the folder. It
        // lies beside the target because a rename cannot cross file systems.
        std::string pattern = (parent / (partialStem(target_) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw OutputError("cannot create a folder beside " + target_.string(), lastError());
        partial_ = pattern;
    } catch (...) {
        releaseLock(target_, lock_);
        throw;
    }
}

fs::path FolderPlacement::lockFile(const fs::path& target) { return lockPathOf(target); }

bool FolderPlacement::atWork(const fs::path& target) { return lockFileHeld(lockPathOf(target)); }

bool FolderPlacement::sweep(const fs::path& target) {
    const fs::path normal = normalTarget(target);
    std::error_code error;
    // Without the parent folder there can be no leftovers, and takeLock() would fail to create its
    // file there.
    if (!fs::is_directory(normal.parent_path(), error)) return true;
    const int lock = takeLock(normal);
    if (lock < 0) return false;
    try {
        recover(normal);
    } catch (...) {
        releaseLock(normal, lock);
        throw;
    }
    releaseLock(normal, lock);
    return true;
}

bool FolderPlacement::setAside(const fs::path& target) {
    const fs::path normal = normalTarget(target);
    if (!pathExists(normal)) return false;
    const int lock = takeLock(normal);
    if (lock < 0) return false;
    // The name lacks the ".previous" ending, so recover() deletes this folder and never puts it
    // back as the target.
    const fs::path aside = normal.parent_path() / (partialStem(normal) + "unloadable");
    std::error_code error;
    // A non-empty folder left here by an earlier call would make the rename fail.
    fs::remove_all(aside, error);
    fs::rename(normal, aside, error);
    releaseLock(normal, lock);
    if (error) throw OutputError("cannot move " + normal.string() + " aside (" + error.message() + ")", error);
    return true;
}

FolderPlacement::~FolderPlacement() {
    // Done while the lock is still held, so that no new placement runs recover() over the same
    // folder meanwhile.
    if (!placed_ && !partial_.empty()) {
        std::error_code ignored;
        fs::remove_all(partial_, ignored);
    }
    releaseLock(target_, lock_);
}

void FolderPlacement::place() {
    std::error_code error;
    if (!pathExists(target_)) {
        fs::rename(partial_, target_, error);
        if (error) throw OutputError("cannot move the model folder to " + target_.string() + " (" + error.message() + ")", error);
        placed_ = true;
        return;
    }
    // One step: afterwards the partial name holds the old folder, which a kill may leave for recover().
    if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
        // A failure here is ignored: the new folder is already in place, and the old one keeps a
        // name that recover() clears.
        fs::remove_all(partial_, error);
        placed_ = true;
        return;
    }
    // These three codes say that the exchange itself is not supported, so plain renames are tried;
    // any other error ends here with the target untouched.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        throw OutputError("cannot swap the model folder into " + target_.string(), lastError());
    // Two steps: a kill between them leaves the old folder as ".previous", which recover() puts back.
    const fs::path previous = partial_.string() + ".previous";
    fs::rename(target_, previous, error);
    if (error) throw OutputError("cannot move the old model folder aside (" + error.message() + ")", error);
    fs::rename(partial_, target_, error);
    if (error) {
        std::error_code ignored;
        // If this fails as well, the old folder keeps its ".previous" name, from which a later
        // recover() can restore it.
        fs::rename(previous, target_, ignored);
        throw OutputError("cannot move the model folder to " + target_.string() + " (" + error.message() + ")", error);
    }
    placed_ = true;
    fs::remove_all(previous, error);
}

} // namespace convertwhisper
