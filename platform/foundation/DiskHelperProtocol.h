#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// What the program and its disk helper (DiskHelper.h, DiskHelperMain.cpp) say to each other over
// their socket: one request after the other, each a Request with its descriptors attached, then
// its parts (a path, a lock's path, bytes), as long as the request says. Each request brings the
// socket its answer goes to (an int, 0 or the system's error number), so that every caller waits for
// its own answer alone.
// The program asks a helper it has started for its version first (Kind::hello) and uses it only
// where that is this version: a program upgraded while an older helper binary stays behind (or the
// other way round) never sends requests the other side reads differently. A helper ends its service
// on a request of another version, of another magic, or with a part longer than its kind allows,
// after it has done everything it took before.
// A new kind of request: a value of Kind, its line in limitsOf(), and its case in the helper's
// serve(); a change of what an existing kind means or carries takes a new version.
namespace platform::diskhelper::protocol {

// The descriptor the helper reads its requests from.
inline constexpr int requestsFd = 3;
inline constexpr std::uint32_t magic = 0x50444b48; // "PDKH"
inline constexpr std::uint16_t version = 4;

enum class Kind : std::uint8_t {
    // Descriptors: the file or folder to sync, the answer's socket.
    sync = 1,
    // Descriptors: the answer's socket. Path: the file in the spool (DiskHelperSpool.h) to put in
    // place; lock: the saving lock; bytes: the program's own folders (OwnFiles.h), each ended by a
    // NUL, the only ones the file is put in. The answer comes once the helper holds the lock and has
    // the file to put in place; the file goes in place after it, is synced, and leaves the spool.
    place = 2,
    // Descriptors: the answer's socket, which hears once every file handed over before is in place:
    // 0, or the error of one the disk refused (it stays in the spool).
    settle = 3,
    // Descriptors: the answer's socket, which hears the helper's version.
    hello = 4,
    // Descriptors: the answer's socket. Lock: the saving lock, whose spool a run that ended left
    // files in; bytes: the program's own folders, as with place. The answer comes once the helper
    // holds the lock; it then puts them in place as it does with place.
    takeUp = 5,
    // Descriptors: the file to write into, the answer's socket. Lock (may be empty): a file the helper
    // holds an exclusive lock (flock) of from before its answer until every write given with it is
    // written. The bytes: the offset to write at (8 bytes, as the machine keeps a std::uint64_t), then
    // what goes there. The answer comes once the helper has them; they are written after what was
    // handed over so before.
    writeAt = 6,
};

struct Request {
    std::uint32_t magic = protocol::magic;
    Kind kind = Kind::sync;
    std::uint8_t dataOnly = 0;
    std::uint16_t version = protocol::version;
    std::uint32_t mode = 0600;
    std::uint32_t pathBytes = 0;
    std::uint32_t lockBytes = 0;
    std::uint32_t unused = 0;
    std::uint64_t dataBytes = 0;
};

// The most a request's parts may hold, and how many descriptors come with it.
struct Limits {
    std::uint32_t pathBytes = 0;
    std::uint32_t lockBytes = 0;
    std::uint64_t dataBytes = 0;
    int descriptors = 0;
};

// Longer than any path the kernel opens (PATH_MAX).
inline constexpr std::uint32_t maxPathBytes = 4096;
// A track's last seconds the quit still holds: far more than a disk that stalls a few minutes leaves
// in memory, far less than what would end the helper in an allocation it cannot have.
inline constexpr std::uint64_t maxWriteBytes = 256ull << 20;
// The program's own folders: its data and settings folders, and a few more for programs of its own.
inline constexpr std::uint64_t maxRootsBytes = 8 * (maxPathBytes + 1);

// What `kind` may carry; nothing for a kind this version does not know.
constexpr Limits limitsOf(Kind kind)
{
    switch (kind) {
    case Kind::sync: return {0, 0, 0, 2};
    case Kind::place: return {maxPathBytes, maxPathBytes, maxRootsBytes, 1};
    case Kind::settle: return {0, 0, 0, 1};
    case Kind::hello: return {0, 0, 0, 1};
    case Kind::takeUp: return {0, maxPathBytes, maxRootsBytes, 1};
    case Kind::writeAt: return {0, maxPathBytes, sizeof(std::uint64_t) + maxWriteBytes, 2};
    }
    return {};
}

// The program's own folders as place and takeUp carry them, and back.
inline std::string rootsBytes(const std::vector<std::filesystem::path>& roots)
{
    std::string bytes;
    for (const std::filesystem::path& root : roots)
        bytes.append(root.native()).push_back('\0');
    return bytes;
}
inline std::vector<std::filesystem::path> rootsOf(std::string_view bytes)
{
    std::vector<std::filesystem::path> roots;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        if (end == std::string_view::npos)
            break;
        if (end > 0)
            roots.emplace_back(std::string(bytes.substr(0, end)));
        bytes.remove_prefix(end + 1);
    }
    return roots;
}

// Whether `request` is one of this version that keeps to its kind's limits, with `descriptors` attached.
constexpr bool withinLimits(const Request& request, int descriptors)
{
    const Limits limits = limitsOf(request.kind);
    return request.magic == magic && request.version == version && limits.descriptors > 0
           && descriptors == limits.descriptors && request.pathBytes <= limits.pathBytes
           && request.lockBytes <= limits.lockBytes && request.dataBytes <= limits.dataBytes;
}

} // namespace platform::diskhelper::protocol
