#include "platform/foundation/OwnFiles.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/PrivateFolders.h"
#include "platform/foundation/UniqueFd.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

bool plainParts(const fs::path& path)
{
    for (const fs::path& part : path.relative_path())
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

// The last part of `target` in the folder open at `folder`: empty where it is missing or a regular
// file of the person's, else why it is not one of the program's own.
std::string whyNotOwnEntry(int folder, const std::string& name)
{
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::string() : std::strerror(errno);
    if (S_ISLNK(info.st_mode))
        return "it is a link";
    if (!S_ISREG(info.st_mode))
        return "it is no regular file";
    if (info.st_uid != ::geteuid())
        return "it is another user's";
    return {};
}

} // namespace

std::optional<Beneath> beneath(const OwnFolders& roots, const fs::path& target)
{
    if (!target.is_absolute() || !plainParts(target) || target.filename().empty())
        return std::nullopt;
    for (const fs::path& root : roots) {
        if (root.empty() || !root.is_absolute())
            continue;
        fs::path clean = root.lexically_normal();
        // "/a/b/" has an empty last part.
        if (clean.filename().empty() && clean.has_relative_path())
            clean = clean.parent_path();
        auto rootPart = clean.begin();
        auto targetPart = target.begin();
        for (; rootPart != clean.end() && targetPart != target.end() && *rootPart == *targetPart; ++rootPart, ++targetPart) {
        }
        if (rootPart != clean.end() || targetPart == target.end())
            continue;
        fs::path relative;
        for (; targetPart != target.end(); ++targetPart)
            relative /= *targetPart;
        return Beneath{clean, relative};
    }
    return std::nullopt;
}

int openFolderBeneath(const fs::path& root, const fs::path& relative, bool make)
{
    // The root is the program's own name for its folder: the person's home may well be reached
    // through a link, which is theirs.
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
        std::error_code error;
        createPrivateFolders(root, error);
        if (error) {
            errno = error.value();
            return -1;
        }
        fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0)
        return -1;
    for (const fs::path& part : relative) {
        const UniqueFd folder(fd);
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return -1;
        }
        fd = ::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && make) {
            if (::mkdirat(folder.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
                return -1;
            fd = ::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0 && errno == ENOTDIR) {
            // A link answers as a file does: told apart, since a file in the way is a refusal the
            // person can mend, a link one that is never followed.
            struct stat info {};
            if (::fstatat(folder.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                errno = ELOOP;
            else
                errno = ENOTDIR;
        }
        if (fd < 0)
            return -1;
    }
    return fd;
}

std::string whyNotOwnFile(const OwnFolders& roots, const fs::path& target)
{
    const std::optional<Beneath> below = beneath(roots, target);
    if (!below)
        return "it is not in the program's own folders";
    const UniqueFd folder(openFolderBeneath(below->root, below->relative.parent_path(), false));
    if (folder.get() < 0) {
        // A folder still to be made is no way around the roots.
        // A file in the way of a folder makes the write fail, as the disk's refusals do; it does not
        // lead anywhere else.
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return errno == ELOOP ? "a link stands on its way" : std::string(std::strerror(errno));
    }
    return whyNotOwnEntry(folder.get(), target.filename().string());
}

void replaceOwnFile(const OwnFolders& roots, const fs::path& target, std::string_view data, mode_t mode,
                    const ReplaceSteps& steps)
{
    const std::optional<Beneath> below = beneath(roots, target);
    if (!below)
        throw NotOwnFile(EPERM, target.string() + " is not in the program's own folders");
    const UniqueFd folder(openFolderBeneath(below->root, below->relative.parent_path(), steps.makeFolder));
    if (folder.get() < 0) {
        const int error = errno;
        if (error == ELOOP)
            throw NotOwnFile(error, "a link stands on the way to " + target.string());
        throw std::system_error(error, std::generic_category(), "cannot open the folder of " + target.string());
    }
    const std::string name = target.filename().string();
    if (const std::string why = whyNotOwnEntry(folder.get(), name); !why.empty())
        throw NotOwnFile(EPERM, target.string() + " is not one of the program's own files: " + why);
    // The folder as opened, whatever is renamed or linked on the way meanwhile.
    ReplaceSteps through = steps;
    through.makeFolder = false;
    replaceFile(fs::path("/proc/self/fd") / std::to_string(folder.get()) / name, data, mode, through);
}

} // namespace platform
