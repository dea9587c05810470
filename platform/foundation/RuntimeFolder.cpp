#include "platform/foundation/RuntimeFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string modeText(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Where `folder` is a real folder of `uid`'s that others may enter or read but not write into, makes it
// theirs alone (0700) and returns the mode it had; else 0. By its descriptor, reached without a link:
// what is looked at is what is changed.
mode_t privateAgain(const fs::path& folder, uid_t uid)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat info {};
    const bool fits = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid
                      && (info.st_mode & 077) != 0 && (info.st_mode & 022) == 0;
    const bool made = fits && ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return made ? info.st_mode : 0;
}

} // namespace

std::string whyNotPrivate(const fs::path& folder, uid_t uid)
{
    struct stat info {};
    // lstat: a link to a private folder is still a name someone else may have put there.
    if (::lstat(folder.c_str(), &info) != 0)
        return std::strerror(errno);
    if (S_ISLNK(info.st_mode))
        return "a link";
    if (!S_ISDIR(info.st_mode))
        return "not a folder";
    if (info.st_uid != uid)
        return "another user's (uid " + std::to_string(info.st_uid) + ")";
    if ((info.st_mode & 077) != 0)
        return "open to others (mode " + modeText(info.st_mode) + ")";
    return {};
}

RuntimeFolder privateRuntimeFolder(const fs::path& xdgRuntimeDir, const fs::path& tempFolder, uid_t uid)
{
    RuntimeFolder chosen;
    std::string why;
    if (!xdgRuntimeDir.empty()) {
        why = whyNotPrivate(xdgRuntimeDir, uid);
        if (why.empty()) {
            chosen.folder = xdgRuntimeDir;
            return chosen;
        }
        why = "the runtime folder " + xdgRuntimeDir.string() + " is " + why;
    }
    // A folder to make one's own in: nobody but the person or root may take away or swap what is made
    // there (a shared folder such as /tmp has its sticky bit for that).
    const auto fitsAsBase = [uid](const fs::path& folder) {
        struct stat info {};
        return !folder.empty() && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
               && (info.st_uid == uid || info.st_uid == 0) && ((info.st_mode & 022) == 0 || (info.st_mode & S_ISVTX) != 0);
    };
    const fs::path base = fitsAsBase(xdgRuntimeDir) ? xdgRuntimeDir : fitsAsBase(tempFolder) ? tempFolder : fs::path("/tmp");
    const std::string name = "parlora-" + std::to_string(uid);
    const fs::path usual = base / name;
    // mkdir makes it or finds what is there; either way it is looked at after.
    if (::mkdir(usual.c_str(), 0700) == 0)
        ::chmod(usual.c_str(), 0700);
    std::string usualWhy = whyNotPrivate(usual, uid);
    // One of the person's that others may read but not write, as builds before made it (0755): what is
    // in it can only be the person's, and the change waiting in its spool is placed once it is theirs
    // alone again. One that others could write into stays unused: anyone may have put things there.
    std::string madePrivate;
    if (const mode_t mode = privateAgain(usual, uid)) {
        madePrivate = usual.string() + " was open to others (mode " + modeText(mode) + "): it is the person's alone again (0700)";
        usualWhy = whyNotPrivate(usual, uid);
    }
    if (usualWhy.empty()) {
        chosen.folder = usual;
        if (!madePrivate.empty())
            why = (why.empty() ? std::string() : why + "; ") + madePrivate;
        if (!why.empty())
            chosen.said = why + ": the program keeps its lock, spool and records in " + usual.string();
        return chosen;
    }
    why = (why.empty() ? std::string() : why + "; ") + usual.string() + " is " + usualWhy;
    // One of its own made by an earlier start: nobody else can make a folder that is the person's.
    std::vector<fs::path> earlier;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base, error)) {
        const std::string entryName = entry.path().filename().string();
        if (entryName.starts_with(name + "-") && entryName.size() == name.size() + 7
            && whyNotPrivate(entry.path(), uid).empty())
            earlier.push_back(entry.path());
    }
    std::sort(earlier.begin(), earlier.end());
    if (!earlier.empty()) {
        chosen.folder = earlier.front();
    } else {
        std::string pattern = (base / (name + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            chosen.said = why + "; no folder of the program's own can be made in " + base.string() + ": "
                          + std::strerror(errno);
            return chosen;
        }
        chosen.folder = pattern;
    }
    chosen.said = why + ": the program keeps its lock, spool and records in a folder of its own, "
                  + chosen.folder.string();
    return chosen;
}

} // namespace platform
