#include "platform/foundation/FolderSync.h"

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
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        cause = {errno, std::generic_category()};
    ::close(fd);
    return cause;
}

} // namespace platform
