/*
 * Tries the disk helper first, then the system call.
 */
#include "platform/foundation/DiskSync.h"

#include <cerrno>

#include <unistd.h>

#include "platform/foundation/DiskHelper.h"

namespace platform {

int syncToDisk(int fd, bool dataOnly)
{
    // Tests for an answer, not its value: a 0 returns here too.
    if (const std::optional<int> synced = diskhelper::sync(fd, dataOnly))
        return *synced;
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno;
}

} // namespace platform
