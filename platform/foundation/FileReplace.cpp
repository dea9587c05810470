#include "platform/foundation/FileReplace.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/DiskSync.h"
#include "platform/foundation/PrivateFolders.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/foundation/TemporaryFiles.h"
#include "platform/foundation/WholeIO.h"

namespace platform {

namespace {

[[noreturn]] void throwError(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

void replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode, const ReplaceSteps& steps)
{
    const std::filesystem::path folder = path.parent_path();
    std::error_code missing;
    // Only when missing: a folder made again waits for its parent, which a disk that syncs it may hold.
    if (steps.makeFolder && !std::filesystem::is_directory(folder, missing)) {
        std::error_code error;
        platform::createPrivateFolders(folder, error);
        if (error)
            throw std::system_error(error, "cannot make the folder " + folder.string());
    }
    std::string pattern = tempfiles::temporaryTemplate(path);
    platform::UniqueFd file(tempfiles::createHeldTemporary(pattern));
    if (file.get() < 0)
        throwError(errno, "cannot create a temporary file beside " + path.string());
    const std::string temporary = pattern;
    // Held until it has its name, past the close that says whether it was written whole: a sweep of
    // another copy of the program (a downloads folder they share) leaves it alone.
    const platform::UniqueFd held(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    bool cutOff = false;
    try {
        if (::fchmod(file.get(), mode) != 0)
            throwError(errno, "cannot set the mode of " + temporary);
        if (!writeWhole(file.get(), data.data(), data.size()))
            throwError(errno, "cannot write " + temporary);
        if (steps.syncFile)
            if (const int failed = steps.syncFile(file.get()); failed != 0) {
                cutOff = failed == syncCutOffByTheEnd;
                throwError(failed, "cannot flush " + temporary);
            }
        if (::close(file.release()) != 0)
            throwError(errno, "cannot close " + temporary);
        const auto rename = [&] {
            if (::rename(temporary.c_str(), path.c_str()) != 0)
                throwError(errno, "cannot move the new file to " + path.string());
        };
        if (steps.commit && !steps.commit(rename)) {
            // A later write of the same file is in place already: this one is not wanted any more.
            ::unlink(temporary.c_str());
            return;
        }
        if (!steps.commit)
            rename();
    } catch (...) {
        // The disk helper may still sync it: its removal would wait in the kernel for that sync and
        // hold the ending process. Its writer's lock stays held with the helper's descriptor, so the
        // next start's sweep takes it once the helper is done with it.
        if (!cutOff)
            ::unlink(temporary.c_str());
        throw;
    }
    if (steps.placed)
        steps.placed();
    // The new name lives in the folder: until the folder is on the disk, a power cut may bring the
    // old file back (a meeting back at an earlier status) or, for a new file, take it away.
    if (steps.syncFolder)
        if (const std::error_code unsynced = steps.syncFolder(folder))
            throw std::system_error(unsynced, "cannot sync " + folder.string());
}

} // namespace platform
