#include "platform/audio/WavLayout.h"

#include "platform/audio/AudioError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// A chain after the data longer than this is taken for samples: no writer appends so many chunks.
constexpr int mostChunksAfterData = 1024;
// How far from its end a file is searched for chunks behind samples its data size does not count.
// Tag lists and cue points take a few hundred bytes; a tool's notes a few kilobytes.
constexpr std::uint64_t chunkSearchBytes = 256 * 1024;

// Whether chunk headers from `at` on, each with a printable identifier, lead by their sizes to `end`:
// exactly, or to a few bytes before it, too few for another header (a torn write; a last chunk of
// odd size may also lack its pad byte). `header(offset, into)` reads the 8 bytes of a chunk header.
template <typename ReadHeader>
bool chunksLeadToEnd(std::uint64_t at, std::uint64_t end, ReadHeader header)
{
    for (int chunks = 0; chunks < mostChunksAfterData && at + 8 <= end; ++chunks) {
        std::uint8_t chunk[8];
        if (!header(at, chunk) || !looksLikeChunkID(chunk))
            return false;
        const std::uint64_t size = le32(chunk + 4);
        const std::uint64_t next = at + 8 + size + (size & 1u);
        if ((next <= end && end - next < 8) || (next == end + 1 && (size & 1u)))
            return true;
        at = next;
    }
    return false;
}

// The bytes of one frame for the uncompressed formats; 0 for any other. Every reader takes a frame
// as the channels' samples, whatever the block alignment says.
std::uint32_t uncompressedFrameBytes(const std::uint8_t* fmt, std::uint32_t fmtBytes)
{
    if (fmtBytes < 16)
        return 0;
    std::uint16_t tag = le16(fmt);
    const std::uint16_t channels = le16(fmt + 2);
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
    if (channels == 0 || bits == 0 || bits > 64)
        return 0;
    return channels * ((bits + 7u) / 8u);
}

// Where the samples of `layout`'s data chunk end, and whether chunks follow them.
void findDataEnd(int fd, WavLayout& layout)
{
    const std::uint64_t end = layout.fileBytes;
    const std::uint64_t stated = layout.dataOffset + layout.statedDataBytes;
    const std::uint64_t statedEnd = stated + (layout.statedDataBytes & 1u);
    layout.dataIsLast = true;
    layout.dataEnd = end;
    layout.followingChunksAt = end;
    const auto header = [fd](std::uint64_t at, std::uint8_t* into) { return preadAll(fd, at, into, 8); };
    // Behind an odd data chunk the next chunk starts after its pad byte; a writer that leaves the pad
    // byte out puts it right behind the samples. Either way the stated size is all the samples there
    // are: the chunks after them are never audio.
    for (const std::uint64_t at : {statedEnd, stated}) {
        if (at + 8 <= end && chunksLeadToEnd(at, end, header)) {
            layout.dataIsLast = false;
            layout.dataEnd = stated;
            layout.followingChunksAt = at;
            return;
        }
    }
    if (statedEnd + 8 > end)
        return;
    // A data size that lags behind its samples, with chunks a tool appended after them: the first
    // place near the end, at a whole frame, from which chunks lead to the end. The byte before the
    // searched range is read too, as the pad byte it may be.
    const std::uint64_t from = std::max(statedEnd, end > chunkSearchBytes ? end - chunkSearchBytes : 0);
    const std::uint64_t readFrom = from > layout.dataOffset ? from - 1 : from;
    std::vector<std::uint8_t> tail(end - readFrom);
    if (!preadAll(fd, readFrom, tail.data(), tail.size()))
        return;
    const auto tailHeader = [&](std::uint64_t at, std::uint8_t* into) {
        std::memcpy(into, tail.data() + (at - readFrom), 8);
        return true;
    };
    for (std::uint64_t at = from; at + 8 <= end; ++at) {
        const std::uint64_t samples = at - layout.dataOffset;
        const bool whole = samples % layout.bytesPerFrame == 0;
        // Behind an odd number of sample bytes a chunk starts after a pad byte. Where both readings
        // give whole frames (one byte a frame), a zero byte there is the pad RIFF asks for: the
        // writer padded its odd data chunk.
        const bool wholeBeforePad = samples % 2 == 0 && samples > 0 && (samples - 1) % layout.bytesPerFrame == 0;
        const bool padByte = at > readFrom && tail[at - 1 - readFrom] == 0;
        if (!(whole || wholeBeforePad) || !looksLikeChunkID(tail.data() + (at - readFrom)) || !chunksLeadToEnd(at, end, tailHeader))
            continue;
        layout.dataIsLast = false;
        layout.dataEnd = wholeBeforePad && (!whole || padByte) ? at - 1 : at;
        layout.followingChunksAt = at;
        return;
    }
}

// The RIFF size of a file of `layout` whose data chunk states `data`: the header before the
// samples, the samples, and the chunks after them behind `gap` bytes (a pad byte, or none).
std::uint32_t riffBytes(const WavLayout& layout, std::uint64_t data, std::uint64_t gap)
{
    if (layout.dataIsLast)
        return std::uint32_t(layout.dataOffset - 8 + data);
    return std::uint32_t(layout.dataOffset - 8 + data + gap + (layout.fileBytes - layout.followingChunksAt));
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
    const std::uint64_t held = std::min(dataEnd, fileBytes) - dataOffset;
    return held - held % bytesPerFrame;
}

std::uint32_t WavLayout::fullDataBytes() const
{
    // The RIFF size counts everything after its own field, so it must hold the data, the chunks
    // before it and those after it.
    const std::uint64_t around = dataOffset - 8 + (fileBytes - std::min(fileBytes, followingChunksAt)) + 1;
    const std::uint64_t most = 0xFFFFFFFFull - std::min<std::uint64_t>(around, 0xFFFFFFFFull);
    const std::uint64_t data = std::min(heldDataBytes(), most - most % std::max<std::uint32_t>(bytesPerFrame, 1));
    return std::uint32_t(data);
}

std::uint32_t WavLayout::fullRiffBytes() const
{
    // The chunks after the data stay where they are: behind the samples, and behind their pad byte
    // where the file has one.
    const std::uint64_t data = fullDataBytes();
    const std::uint64_t samplesEnd = dataOffset + data;
    const std::uint64_t gap = followingChunksAt >= samplesEnd && followingChunksAt - samplesEnd <= 1
                                  ? followingChunksAt - samplesEnd
                                  : (data & 1u);
    return riffBytes(*this, data, gap);
}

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
            layout.formatOffset = at;
            layout.formatBytes = size;
            if (layout.bytesPerFrame == 0)
                return std::nullopt;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (layout.bytesPerFrame == 0)
                return std::nullopt; // samples before their format: no reader takes them
            layout.dataOffset = at + 8;
            layout.statedDataBytes = size;
            findDataEnd(fd, layout);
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

namespace {

struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

void writeSizes(int fd, const std::filesystem::path& path, std::uint64_t dataOffset, std::uint32_t riffSize,
                std::uint32_t dataSize)
{
    std::uint8_t riff[4], data[4];
    putLe32(riff, riffSize);
    putLe32(data, dataSize);
    errno = 0;
    if (::pwrite(fd, riff, 4, 4) != 4 || ::pwrite(fd, data, 4, off_t(dataOffset - 4)) != 4)
        throw mendFailure("Cannot mend the header of ", path, errno ? errno : EIO);
    // Mended only once it is on the disk: a cut right after must not leave the old sizes.
    if (::fdatasync(fd) != 0)
        throw mendFailure("Cannot sync the mended header of ", path, errno);
}

int openForMending(const std::filesystem::path& path)
{
    // Never through a link: a track is the program's own file, and the link's target may be anyone's.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw mendFailure("Cannot open for mending its header ", path, errno);
    return fd;
}

} // namespace

bool WavLayout::mendSizes(const std::filesystem::path& path)
{
    // Read first: a header that states all its file holds needs no write access.
    const std::optional<WavLayout> looked = of(path);
    if (!looked || !looked->understates())
        return false;
    const Closer closer{openForMending(path)};
    // Learnt again from what is opened for writing: the file may have changed in between.
    const std::optional<WavLayout> layout = of(closer.fd);
    if (!layout || !layout->understates())
        return false;
    writeSizes(closer.fd, path, layout->dataOffset, layout->fullRiffBytes(), layout->fullDataBytes());
    return true;
}

bool WavLayout::copyStatingAllFrames(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return false;
    const Closer closeSource{from};
    // One look at the file: what it holds from here on (a recording goes on) is not the copy's.
    const std::optional<WavLayout> layout = of(from);
    if (!layout)
        return false;
    const int to = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (to < 0)
        throw mendFailure("Cannot create the copy ", destination, errno);
    const Closer closeCopy{to};
    const auto put = [&](const std::uint8_t* bytes, std::size_t count) {
        while (count > 0) {
            const ssize_t n = ::write(to, bytes, count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw mendFailure("Cannot write the copy ", destination, n < 0 ? errno : ENOSPC);
            bytes += n;
            count -= std::size_t(n);
        }
    };
    std::vector<std::uint8_t> block(1 << 20);
    const auto copyRange = [&](std::uint64_t at, std::uint64_t bytes) {
        while (bytes > 0) {
            const std::size_t count = std::size_t(std::min<std::uint64_t>(bytes, block.size()));
            errno = 0;
            if (!preadAll(from, at, block.data(), count))
                throw AudioError(AudioError::Kind::readFailed,
                                 "Cannot read " + source.string() + ": " + std::strerror(errno ? errno : EIO), source,
                                 std::error_code(errno ? errno : EIO, std::generic_category()));
            put(block.data(), count);
            at += count;
            bytes -= count;
        }
    };
    const std::uint32_t data = layout->fullDataBytes();
    std::vector<std::uint8_t> header(layout->dataOffset);
    errno = 0;
    if (!preadAll(from, 0, header.data(), header.size()))
        throw AudioError(AudioError::Kind::readFailed,
                         "Cannot read " + source.string() + ": " + std::strerror(errno ? errno : EIO), source,
                         std::error_code(errno ? errno : EIO, std::generic_category()));
    // The copy pads an odd data chunk, as RIFF asks, whether the source did or not.
    putLe32(header.data() + 4, riffBytes(*layout, data, data & 1u));
    putLe32(header.data() + layout->dataOffset - 4, data);
    put(header.data(), header.size());
    copyRange(layout->dataOffset, data);
    if (!layout->dataIsLast) {
        const std::uint8_t pad = 0;
        if (data & 1u)
            put(&pad, 1);
        copyRange(layout->followingChunksAt, layout->fileBytes - layout->followingChunksAt);
    }
    return true;
}

void WavLayout::restoreSizes(const std::filesystem::path& path, const WavLayout& before)
{
    const Closer closer{openForMending(path)};
    writeSizes(closer.fd, path, before.dataOffset, before.statedRiffBytes, before.statedDataBytes);
}

} // namespace platform
