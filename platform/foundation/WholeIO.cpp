#include "platform/foundation/WholeIO.h"

#include <cerrno>

#include <unistd.h>

namespace platform {

bool readWhole(int fd, void* into, std::size_t bytes)
{
    char* at = static_cast<char*>(into);
    while (bytes > 0) {
        const ssize_t n = ::read(fd, at, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        bytes -= std::size_t(n);
    }
    return true;
}

bool writeWhole(int fd, const void* data, std::size_t bytes)
{
    const char* at = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, at, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        bytes -= std::size_t(n);
    }
    return true;
}

} // namespace platform
