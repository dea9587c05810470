#pragma once

#include <cstdint>

// What the program and its disk helper (DiskHelper.h, DiskHelperMain.cpp) say to each other over
// their socket: one request after the other, each a Request with its descriptors attached, then
// its path, its lock's path and its bytes. Each request brings the socket its answer goes to (an
// int, 0 or the system's error number), so that every caller waits for its own answer alone.
namespace platform::diskhelper::protocol {

// The descriptor the helper reads its requests from.
inline constexpr int requestsFd = 3;
inline constexpr std::uint32_t magic = 0x50444b48; // "PDKH"

enum class Kind : std::uint8_t {
    // Descriptors: the file or folder to sync, the answer's socket.
    sync = 1,
    // Descriptors: the answer's socket. The answer comes once the helper holds the lock and has the
    // file to put in place; the file goes in place after it.
    place = 2,
    // Descriptors: the answer's socket, which hears once every file handed over before is in place.
    settle = 3,
    // Descriptors: the file to write into, the answer's socket. The bytes: the offset to write at
    // (8 bytes, as the machine keeps a std::uint64_t), then what goes there. The answer comes once the
    // helper has them; they are written after what was handed over so before.
    writeAt = 4,
};

struct Request {
    std::uint32_t magic = protocol::magic;
    Kind kind = Kind::sync;
    std::uint8_t dataOnly = 0;
    std::uint16_t unused = 0;
    std::uint32_t mode = 0600;
    std::uint32_t pathBytes = 0;
    std::uint32_t lockBytes = 0;
    std::uint32_t unused2 = 0;
    std::uint64_t dataBytes = 0;
};

} // namespace platform::diskhelper::protocol
