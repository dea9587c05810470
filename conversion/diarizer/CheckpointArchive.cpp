/*
 * Opens a PyTorch zip checkpoint from memory and hands out its records by name. The constructor
 * loads the file, looks for the end record from the back and lets readDirectory fill the record
 * table; when that does not succeed, walkLocalHeaders fills it from the front. Both only note
 * where a record lies and whether it is compressed or cut short. The refusals and the checksum
 * wait until read is called for that record, so one bad record does not stop the others from being
 * read.
 */
#include "conversion/diarizer/CheckpointArchive.h"

#include "conversion/diarizer/CheckpointError.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

namespace diarizerconvert {
namespace {

// No published checkpoint of these models comes near this; a larger file is not one of them and
// would only be read into memory for nothing.
constexpr uint64_t maxArchiveBytes = 4ull << 30;

// The low half of each signature, 0x4b50, is the letters "PK" read little-endian. None of them is
// 0, so the 0 that ByteView returns past the end never matches one.
constexpr uint32_t localHeaderSignature = 0x04034b50;
constexpr uint32_t directoryEntrySignature = 0x02014b50;
constexpr uint32_t endOfDirectorySignature = 0x06054b50;
constexpr uint32_t zip64EndSignature = 0x06064b50;
constexpr uint32_t zip64LocatorSignature = 0x07064b50;
constexpr uint32_t dataDescriptorSignature = 0x08074b50;

// Little-endian reads that never pass the end of the file.
class ByteView {
public:
    explicit ByteView(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    uint64_t size() const { return bytes_.size(); }
    // Compares count with what is left after offset, because offset + count could wrap for values
    // taken from the file. With 10 bytes, has(8, 2) holds, while has(8, 3) and has(12, 0) do not.
    bool has(uint64_t offset, uint64_t count) const { return offset <= bytes_.size() && count <= bytes_.size() - offset; }
    // Starts at the highest byte and shifts each lower one in below it: 50 4b 03 04 gives
    // 0x04034b50. A range that is not wholly inside the file gives 0, so callers that must tell
    // this from a stored 0 ask has first.
    uint64_t read(uint64_t offset, int width) const {
        if (!has(offset, static_cast<uint64_t>(width))) return 0;
        uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes_[offset + static_cast<uint64_t>(i)];
        return value;
    }
    uint32_t u32(uint64_t offset) const { return static_cast<uint32_t>(read(offset, 4)); }
    uint16_t u16(uint64_t offset) const { return static_cast<uint16_t>(read(offset, 2)); }
    uint64_t u64(uint64_t offset) const { return read(offset, 8); }
    std::string text(uint64_t offset, uint64_t count) const {
        if (!has(offset, count)) return {};
        return std::string(reinterpret_cast<const char*>(bytes_.data() + offset), count);
    }

private:
    // Held by reference: the vector must outlive the view.
    const std::vector<unsigned char>& bytes_;
};

// zlib takes its length as a uInt, so a longer range goes in parts, each continuing from the
// checksum so far; the result is that of one pass. An empty range gives 0.
uint32_t crcOf(const unsigned char* data, uint64_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const auto part = static_cast<uInt>(std::min<uint64_t>(size, std::numeric_limits<uInt>::max()));
        crc = crc32(crc, data, part);
        data += part;
        size -= part;
    }
    return static_cast<uint32_t>(crc);
}

} // namespace

CheckpointArchive::CheckpointArchive(const std::filesystem::path& path) : path_(path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw CheckpointError(path.string() + ": cannot read (" + error.message() + ")");
    if (size > maxArchiveBytes)
        throw CheckpointError(path.string() + ": " + std::to_string(size) + " bytes, too large for a checkpoint of these models");
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw CheckpointError(path.string() + ": cannot read");
    bytes_.resize(size);
    stream.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(size));
    // Keeps only what was really read; if the file shrank after its size was taken, the tail would
    // otherwise be zeros passing for data.
    bytes_.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, stream.gcount())));

    const ByteView view(bytes_);
    // A file of fewer than four bytes, even an empty one, reads as 0 here and is refused too.
    if (view.u32(0) != localHeaderSignature) {
        // The format torch.save wrote before version 1.6 starts with a pickled magic number.
        if (view.size() >= 2 && bytes_[0] == 0x80)
            throw CheckpointError(path.string() + ": a checkpoint in PyTorch's legacy format; only the zip format is read");
        throw CheckpointError(path.string() + ": not a PyTorch checkpoint (no zip archive)");
    }
    // The end-of-directory record sits in the last 22 bytes plus a comment of at most 65535.
    if (view.size() >= 22) {
        // For 100000 bytes the search stops at 34443; up to 65557 bytes it covers the whole file.
        const uint64_t searchFrom = view.size() > 22 + 65535 ? view.size() - 22 - 65535 : 0;
        // The loop has no condition because an unsigned position is never below 0; the break at
        // searchFrom ends it before it could wrap.
        for (uint64_t at = view.size() - 22;; --at) {
            // The signature may also occur inside a comment or data, so the comment length must
            // lead exactly to the end of the file: without a comment, a file of 1000 bytes has its
            // record at 978.
            if (view.u32(at) == endOfDirectorySignature && at + 22 + view.u16(at + 20) == view.size()) {
                readDirectory(at);
                break;
            }
            if (at == searchFrom) break;
        }
    }
    if (!complete_) walkLocalHeaders();
}

// Takes the directory all or nothing: at the first entry that does not fit it returns with
// records_ and complete_ untouched, and the constructor walks the local headers instead.
void CheckpointArchive::readDirectory(uint64_t end) {
    const ByteView view(bytes_);
    uint64_t entries = view.u16(end + 10);
    uint64_t directorySize = view.u32(end + 12);
    uint64_t directoryOffset = view.u32(end + 16);
    // A zip64 archive has a 20-byte locator right before the end record, whose 64-bit field at 8
    // gives the position of the zip64 end record. The wider values there replace the three read
    // above.
    if (end >= 20 && view.u32(end - 20) == zip64LocatorSignature) {
        const uint64_t zip64End = view.u64(end - 20 + 8);
        if (view.u32(zip64End) == zip64EndSignature && view.has(zip64End, 56)) {
            entries = view.u64(zip64End + 32);
            directorySize = view.u64(zip64End + 40);
            directoryOffset = view.u64(zip64End + 48);
        }
    }
    if (!view.has(directoryOffset, directorySize)) return; // not this archive's directory: walk instead
    // Collected apart, so that a directory failing halfway leaves no entries behind for the walk.
    std::map<std::string, Record> found;
    uint64_t at = directoryOffset;
    for (uint64_t i = 0; i < entries; ++i) {
        if (!view.has(at, 46) || view.u32(at) != directoryEntrySignature) return;
        Record record;
        record.compressed = view.u16(at + 10) != 0;
        record.crc = view.u32(at + 16);
        uint64_t size = view.u32(at + 24);
        const uint64_t nameLength = view.u16(at + 28);
        const uint64_t extraLength = view.u16(at + 30);
        const uint64_t commentLength = view.u16(at + 32);
        uint64_t localOffset = view.u32(at + 42);
        const std::string name = view.text(at + 46, nameLength);
        // Sizes and offsets that do not fit 32 bits are in the zip64 field, in this order.
        uint64_t extra = at + 46 + nameLength;
        const uint64_t extraEnd = extra + extraLength;
        while (extra + 4 <= extraEnd && view.has(extra, 4)) {
            const uint16_t id = view.u16(extra);
            const uint16_t length = view.u16(extra + 2);
            if (id == 0x0001) {
                uint64_t field = extra + 4;
                // The field holds only the values whose 32-bit place is all ones, so each one
                // present moves the position on. The compressed size is stepped over, not used:
                // with both sizes present, the local offset is at extra + 20.
                if (size == 0xffffffffu) size = view.u64(field), field += 8;
                if (view.u32(at + 20) == 0xffffffffu) field += 8;
                if (localOffset == 0xffffffffu) localOffset = view.u64(field);
            }
            extra += 4 + length;
        }
        if (!view.has(localOffset, 30) || view.u32(localOffset) != localHeaderSignature) return;
        // The name and extra lengths come from the local header, since its extra field may differ
        // in length from the directory's. A header at 0 with a name of 16 and an extra field of 34
        // bytes puts the data at 80.
        record.dataOffset = localOffset + 30 + view.u16(localOffset + 26) + view.u16(localOffset + 28);
        record.size = size;
        record.cutShort = !view.has(record.dataOffset, record.size);
        found[name] = record;
        at += 46 + nameLength + extraLength + commentLength;
    }
    records_ = std::move(found);
    complete_ = true;
}

// Goes from one local header to the next until something else follows, such as the directory or
// the end of the file. complete_ stays false, which tells callers that the list may lack records.
void CheckpointArchive::walkLocalHeaders() {
    const ByteView view(bytes_);
    uint64_t at = 0;
    while (view.has(at, 30) && view.u32(at) == localHeaderSignature) {
        const uint16_t flags = view.u16(at + 6);
        Record record;
        record.compressed = view.u16(at + 8) != 0;
        record.crc = view.u32(at + 14);
        uint64_t size = view.u32(at + 18);
        const uint64_t nameLength = view.u16(at + 26);
        const uint64_t extraLength = view.u16(at + 28);
        const std::string name = view.text(at + 30, nameLength);
        // text gives an empty string when the name runs past the end, so a record whose name is
        // cut off is not listed.
        if (name.size() != nameLength) return;
        record.dataOffset = at + 30 + nameLength + extraLength;
        uint64_t next = 0;
        if (flags & 0x08) {
            // The sizes follow the data in a descriptor; the first descriptor whose size matches
            // the distance travelled ends this record.
            bool found = false;
            for (uint64_t probe = record.dataOffset; view.has(probe, 16); ++probe) {
                // Tensor data may contain these four bytes by chance, hence the size check that
                // follows.
                if (view.u32(probe) != dataDescriptorSignature) continue;
                const uint64_t travelled = probe - record.dataOffset;
                if (view.u32(probe + 8) == travelled) {
                    record.crc = view.u32(probe + 4);
                    next = probe + 16;
                } else if (view.has(probe, 24) && view.u64(probe + 8) == travelled) {
                    record.crc = view.u32(probe + 4);
                    next = probe + 24;
                } else {
                    continue;
                }
                size = travelled;
                found = true;
                break;
            }
            if (!found) {
                // No descriptor was found, so the record gets whatever is left: 600 bytes for data
                // at 400 in a file of 1000. std::min keeps the result at 0 when the data would
                // start past the end.
                record.size = view.size() - std::min(view.size(), record.dataOffset);
                record.cutShort = true;
                records_[name] = record;
                return;
            }
        } else {
            next = record.dataOffset + size;
        }
        record.size = size;
        record.cutShort = !view.has(record.dataOffset, size);
        records_[name] = record;
        // The cut record is already listed, so read can name it; nothing can follow it.
        if (record.cutShort) return;
        at = next;
    }
}

// The pointer leads into records_, so it lasts no longer than the archive; an unknown name gives
// nullptr.
const CheckpointArchive::Record* CheckpointArchive::find(const std::string& name) const {
    const auto found = records_.find(name);
    return found == records_.end() ? nullptr : &found->second;
}

// The view returned points into bytes_ without copying, so the archive must outlive it. The
// checksum is computed anew on every call.
std::string_view CheckpointArchive::read(const std::string& name, const std::string& what) const {
    const Record* record = find(name);
    const std::string where = path_.string() + ": " + what + " (record " + name + ")";
    if (!record) {
        if (!complete_) throw CheckpointError(where + " is missing: the file is cut short");
        throw CheckpointError(where + " is missing from the checkpoint");
    }
    // Must come before the checksum, which would otherwise run past the end of bytes_.
    if (record->cutShort) throw CheckpointError(where + " is cut short: the file is truncated");
    if (record->compressed) throw CheckpointError(where + " is compressed; PyTorch checkpoints store their records plainly");
    const unsigned char* data = bytes_.data() + record->dataOffset;
    if (crcOf(data, record->size) != record->crc)
        throw CheckpointError(where + " fails its checksum: the file is damaged");
    return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(record->size)};
}

} // namespace diarizerconvert
