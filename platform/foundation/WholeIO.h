#pragma once

#include <cstddef>

// Reads and writes that go on until all of it is through: a pipe, a socket or a file on a network
// share hands over less than asked, and a signal may cut a call short.
namespace platform {

// Reads exactly `bytes` into `into`; false with errno at an error, or (EIO) where the other end ended first.
bool readWhole(int fd, void* into, std::size_t bytes);
// Writes all `bytes` of `data`; false with errno at an error.
bool writeWhole(int fd, const void* data, std::size_t bytes);
// Sends all `bytes` of `data` on a socket whose other end may be gone: an error (EPIPE), not SIGPIPE.
bool sendWhole(int socket, const void* data, std::size_t bytes);

} // namespace platform
