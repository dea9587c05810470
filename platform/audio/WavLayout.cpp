#include "platform/audio/WavLayout.h"

#include "platform/audio/AudioError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void putLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

bool preadAll(int fd, std::uint64_t offset, void* into, std::size_t bytes)
{
    auto* out = static_cast<std::uint8_t*>(into);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, out, bytes, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        offset += std::uint64_t(got);
        bytes -= std::size_t(got);
    }
    return true;
}

// Four printable characters, as every chunk identifier is ("LIST", "id3 ", "cue ").
bool looksLikeChunkID(const std::uint8_t* id)
{
    return std::all_of(id, id + 4, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// The bytes of one frame for the uncompressed formats; 0 for any other.
std::uint32_t uncompressedFrameBytes(const std::uint8_t* fmt, std::uint32_t fmtBytes)
{
    if (fmtBytes < 16)
        return 0;
    std::uint16_t tag = le16(fmt);
    const std::uint16_t channels = le16(fmt + 2);
    const std::uint16_t blockAlign = le16(fmt + 12);
    const std::uint16_t bits = le16(fmt + 14);
    constexpr std::uint16_t extensible = 0xFFFE;
    if (tag == extensible) {
        if (fmtBytes < 40)
            return 0;
        tag = le16(fmt + 24); // the sub-format's first two bytes are the plain format's tag
    }
    constexpr std::uint16_t pcm = 1, ieeeFloat = 3, aLaw = 6, muLaw = 7;
    if (tag != pcm && tag != ieeeFloat && tag != aLaw && tag != muLaw)
        return 0;
    if (channels == 0 || bits == 0 || blockAlign != channels * ((bits + 7u) / 8u))
        return 0;
    return blockAlign;
}

// The system's reason kept apart from the message, for a caller that tells the user what to do.
AudioError mendFailure(const std::string& what, const std::filesystem::path& path, int error)
{
    return AudioError(AudioError::Kind::writeFailed, what + path.string() + ": " + std::strerror(error), path,
                      std::error_code(error, std::generic_category()));
}

} // namespace

std::uint64_t WavLayout::heldDataBytes() const
{
    if (bytesPerFrame == 0 || fileBytes <= dataOffset)
        return 0;
    const std::uint64_t available = fileBytes - dataOffset;
    const std::uint64_t held = dataIsLast ? available : std::min<std::uint64_t>(statedDataBytes, available);
    return held - held % bytesPerFrame;
}

std::uint32_t WavLayout::fullDataBytes() const
{
    // The RIFF size counts everything after its own field, so it must hold the data and the chunks before it.
    const std::uint64_t most = 0xFFFFFFFFull - (dataOffset - 8);
    const std::uint64_t data = std::min(heldDataBytes(), most - most % std::max<std::uint32_t>(bytesPerFrame, 1));
    return std::uint32_t(data);
}

std::uint32_t WavLayout::fullRiffBytes() const { return std::uint32_t(dataOffset - 8 + fullDataBytes()); }

std::optional<WavLayout> WavLayout::of(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    WavLayout layout;
    layout.fileBytes = std::uint64_t(status.st_size);
    std::uint8_t riff[12];
    if (!preadAll(fd, 0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return std::nullopt;
    layout.statedRiffBytes = le32(riff + 4);
    // The chunks are walked by their own sizes up to the end of the file: the RIFF size may be as
    // stale as the data size.
    std::uint64_t at = 12;
    while (at + 8 <= layout.fileBytes) {
        std::uint8_t chunk[8];
        if (!preadAll(fd, at, chunk, sizeof chunk))
            return std::nullopt;
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            std::uint8_t fmt[40] = {};
            const std::uint32_t bytes = std::min<std::uint32_t>(size, sizeof fmt);
            if (!preadAll(fd, at + 8, fmt, bytes))
                return std::nullopt;
            layout.bytesPerFrame = uncompressedFrameBytes(fmt, bytes);
            if (layout.bytesPerFrame == 0)
                return std::nullopt;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (layout.bytesPerFrame == 0)
                return std::nullopt; // samples before their format: no reader takes them
            layout.dataOffset = at + 8;
            layout.statedDataBytes = size;
            // The data chunk is the last unless a chunk header follows where its stated size ends.
            // Samples there (a size field that lags behind) are not one: four printable bytes
            // followed by a size that fits the file are all but impossible in audio.
            const std::uint64_t statedEnd = layout.dataOffset + size + (size & 1u);
            std::uint8_t next[8];
            layout.dataIsLast = statedEnd + 8 > layout.fileBytes || !preadAll(fd, statedEnd, next, sizeof next)
                || !looksLikeChunkID(next) || statedEnd + 8 + le32(next + 4) > layout.fileBytes + 1;
            return layout;
        }
        at += 8 + std::uint64_t(size) + (size & 1u);
    }
    return std::nullopt;
}

std::optional<WavLayout> WavLayout::of(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<WavLayout> layout = of(fd);
    ::close(fd);
    return layout;
}

bool WavLayout::mendSizes(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == EISDIR))
        return false; // nothing to mend
    if (fd < 0)
        throw mendFailure("Cannot open for mending its header ", path, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const std::optional<WavLayout> layout = of(fd);
    if (!layout || !layout->understates())
        return false;
    std::uint8_t riff[4], data[4];
    putLe32(riff, layout->fullRiffBytes());
    putLe32(data, layout->fullDataBytes());
    errno = 0;
    if (::pwrite(fd, riff, 4, 4) != 4 || ::pwrite(fd, data, 4, off_t(layout->dataOffset - 4)) != 4)
        throw mendFailure("Cannot mend the header of ", path, errno ? errno : EIO);
    // Mended only once it is on the disk: a cut right after must not leave the old sizes.
    if (::fdatasync(fd) != 0)
        throw mendFailure("Cannot sync the mended header of ", path, errno);
    return true;
}

} // namespace platform
