#include "app/model/FileIO.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/DiskSync.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/PrivateFolders.h"
#include "platform/foundation/UniqueFd.h"

namespace parlora {

namespace {

[[noreturn]] void throwErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::string* error)
{
    const auto failed = [error](const char* reason) -> std::optional<std::string> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    // A FIFO opened for reading would wait for a writer: look before opening, and open without
    // waiting in case the entry was swapped in between.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return failed(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return failed("not a regular file");
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0)
        return failed(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return failed("not a regular file");
    std::string content;
    content.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == content.size())
            content.resize(content.size() + 4096); // the file may have grown since fstat
        const ssize_t n = ::read(file.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failed(std::strerror(errno));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return content;
}

bool onlyAppends(const std::filesystem::path& folder)
{
    platform::UniqueFd handle(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    return handle.get() >= 0 && ::ioctl(handle.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode)
{
    writeFileAtomically(path, data, ReplaceOptions{mode, true, {}, {}, {}, {}, {}, {}});
}

namespace {

// writeFileAtomically, writeOwnFileAtomically: `replace` puts the file in place with the steps given.
void writeAtomically(const std::filesystem::path& path, std::string_view data, const ReplaceOptions& options,
                     const std::function<void(const platform::ReplaceSteps&)>& replace)
{
    const mode_t mode = options.mode;
    if (options.writing)
        options.writing(path, data.size());
    const auto syncing = [&options, folder = path.parent_path()] {
        return options.durable && (!options.stillDurable || options.stillDurable(folder));
    };
    if (options.handOver) {
        // Through the commit, as the rename would go: a later write of the file that is in place
        // already is not replaced by the older state handed over.
        struct NotTaken {};
        const auto handOver = [&] {
            if (!options.handOver(path, data, mode))
                throw NotTaken{};
        };
        try {
            if (options.commit)
                options.commit(handOver);
            else
                handOver();
            return;
        } catch (const NotTaken&) {
            // Nobody takes it: written here, as without the offer.
        }
    }
    if (onlyAppends(path.parent_path())) {
        errno = EPERM;
        throwErrno("cannot replace files in " + path.parent_path().string() + ": the folder only allows appending");
    }
    platform::ReplaceSteps steps;
    steps.syncFile = [&](int fd) { return syncing() ? platform::syncToDisk(fd) : 0; };
    // A folder one may write into but not read (mode 0300) cannot be opened: the file is in place all
    // the same, and there is nothing else to sync it through.
    steps.syncFolder = [&](const std::filesystem::path& folder) {
        if (!syncing())
            return std::error_code();
        const std::error_code unsynced = syncFolder(folder);
        return unsynced == std::errc::permission_denied ? std::error_code() : unsynced;
    };
    steps.commit = options.commit;
    if (options.placed)
        steps.placed = [&] { options.placed(path); };
    replace(steps);
}

} // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view data, const ReplaceOptions& options)
{
    writeAtomically(path, data, options,
                    [&](const platform::ReplaceSteps& steps) { platform::replaceFile(path, data, options.mode, steps); });
}

void writeOwnFileAtomically(const std::vector<std::filesystem::path>& ownFolders, const std::filesystem::path& path,
                            std::string_view data, const ReplaceOptions& options)
{
    // Refused before anything is handed over or written: the helper would refuse it too.
    if (const std::string why = platform::whyNotOwnFile(ownFolders, path); !why.empty())
        throw platform::NotOwnFile(EPERM, path.string() + " is not one of the program's own files: " + why);
    writeAtomically(path, data, options, [&](platform::ReplaceSteps steps) {
        steps.makeFolder = true;
        platform::replaceOwnFile(ownFolders, path, data, options.mode, steps);
    });
}

std::error_code createPrivateFolders(const std::filesystem::path& folder, const std::filesystem::path& privateRoot)
{
    std::error_code error;
    const std::filesystem::path below = folder.lexically_relative(privateRoot);
    if (below.empty() || *below.begin() == "..") {
        std::filesystem::create_directories(folder, error);
        return error;
    }
    // The data root's missing parents are private too (the XDG rule for folders it creates).
    platform::createPrivateFolders(privateRoot.parent_path(), error);
    // The first folder that could not be made says why: every one below it fails only for lack of it.
    std::error_code first = error;
    // mkdir applies the umask, which only ever takes bits away: 0700 afterwards, whatever it was.
    const auto makePrivate = [&first](const std::filesystem::path& path) {
        if (::mkdir(path.c_str(), 0700) == 0)
            ::chmod(path.c_str(), 0700);
        else if (errno != EEXIST && !first)
            first = std::error_code(errno, std::generic_category());
    };
    std::filesystem::path current = privateRoot;
    makePrivate(current);
    for (const auto& part : below) {
        if (part == ".")
            continue;
        current /= part;
        makePrivate(current);
    }
    std::error_code ignored;
    if (std::filesystem::is_directory(folder, ignored))
        return {};
    // Something that is no folder stands in the way (mkdir said it exists).
    return first ? first : std::make_error_code(std::errc::not_a_directory);
}

void tightenFolder(const std::filesystem::path& folder)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return;
    if ((info.st_mode & 077) != 0)
        ::chmod(folder.c_str(), info.st_mode & 0700);
}

} // namespace parlora
