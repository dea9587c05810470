#include "platform/foundation/FolderSync.h"

#include "platform/foundation/DiskSync.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

std::error_code syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {errno, std::generic_category()};
    // A file system that cannot sync folders (or keeps none on a disk) has nothing to put there.
    std::error_code cause;
    if (const int failed = syncToDisk(fd); failed != 0 && failed != EINVAL && failed != EROFS)
        cause = {failed, std::generic_category()};
    ::close(fd);
    return cause;
}

} // namespace platform
