#include "platform/foundation/WholeIO.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Runs `step` on what is left until all of it is through; a call that moves nothing and says no error
// (the other end ended, a full disk that will not say so) ends it with EIO rather than a loop for ever.
template <class Byte, class Step>
bool through(Byte* at, std::size_t bytes, Step step)
{
    while (bytes > 0) {
        const ssize_t n = step(at, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        at += n;
        bytes -= std::size_t(n);
    }
    return true;
}

} // namespace

bool readWhole(int fd, void* into, std::size_t bytes)
{
    return through(static_cast<char*>(into), bytes, [fd](char* at, std::size_t left) { return ::read(fd, at, left); });
}

bool writeWhole(int fd, const void* data, std::size_t bytes)
{
    return through(static_cast<const char*>(data), bytes,
                   [fd](const char* at, std::size_t left) { return ::write(fd, at, left); });
}

bool sendWhole(int socket, const void* data, std::size_t bytes)
{
    return through(static_cast<const char*>(data), bytes,
                   [socket](const char* at, std::size_t left) { return ::send(socket, at, left, MSG_NOSIGNAL); });
}

} // namespace platform
