/*
 * Maps a safetensors file read-only and turns its JSON header into a table of tensor entries, so
 * weights are read in place rather than copied. The constructor does all the checking: once it
 * returns, each entry's byte range lies inside the data section and matches its shape and type.
 * Lookups by name, the data pointers and the page release all rest on those checks and do not
 * repeat them. Pointers handed out point into the mapping and end with the object.
 */
#include "conversion/whisper/SafetensorsFile.h"

#include "platform/foundation/BoundedJson.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

namespace convertwhisper {
namespace {

// A header beyond this is no checkpoint header; refusing it keeps a hostile length from
// allocating the machine's memory.
constexpr uint64_t maxHeaderBytes = 100ull << 20;

std::size_t elementBytes(TensorType type) { return type == TensorType::float32 ? 4 : 2; }

} // namespace

// The destructor does not run when a constructor throws, so each failure path below closes the
// descriptor or unmaps the file itself.
SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) : path_(path) {
    const std::string where = path.string();
    const int descriptor = ::open(where.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw CheckpointError(where + ": cannot open (" + std::strerror(errno) + ")");
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw CheckpointError(where + ": not a regular file");
    }
    // The first 8 bytes hold the header's length. Requiring them here also keeps the later
    // fileBytes - 8 from wrapping below zero.
    const auto fileBytes = static_cast<uint64_t>(status.st_size);
    if (fileBytes < 8) {
        ::close(descriptor);
        throw CheckpointError(where + ": too short for a safetensors header (" + std::to_string(fileBytes) + " bytes)");
    }
    // A mapping outlives its descriptor, which can therefore be closed right away.
    mapping_ = ::mmap(nullptr, fileBytes, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw CheckpointError(where + ": cannot map the file (" + std::strerror(errno) + ")");
    }
    mappedBytes_ = fileBytes;
    const auto* bytes = static_cast<const unsigned char*>(mapping_);
    try {
        uint64_t headerBytes = 0;
        // The length is little-endian, so the loop starts at the highest byte: 10 01 00 00 00 00
        // 00 00 in hex gives 0x110, or 272.
        for (int i = 7; i >= 0; --i) headerBytes = (headerBytes << 8) | bytes[i];
        // Compared with fileBytes - 8 rather than by adding 8 to the untrusted length, so the sum
        // cannot overflow.
        if (headerBytes > maxHeaderBytes || headerBytes > fileBytes - 8)
            throw CheckpointError(where + ": header length " + std::to_string(headerBytes) + " exceeds the file (" +
                                  std::to_string(fileBytes) + " bytes)");
        // The header's data offsets count from this point, not from the start of the file.
        dataStart_ = bytes + 8 + headerBytes;
        const uint64_t dataBytes = fileBytes - 8 - headerBytes;

        nlohmann::json header;
        try {
            // Bounded: a header nested deep enough would overflow the stack while it is walked.
            header = platform::boundedjson::parse(
                std::string_view(reinterpret_cast<const char*>(bytes) + 8, static_cast<std::size_t>(headerBytes)));
        } catch (const nlohmann::json::exception& error) {
            throw CheckpointError(where + ": header is not JSON (" + error.what() + ")");
        }
        if (!header.is_object()) throw CheckpointError(where + ": header is not a JSON object");
        for (const auto& [name, value] : header.items()) {
            // This key holds free-form notes about the file, not a tensor.
            if (name == "__metadata__") continue;
            const std::string tensor = where + ": tensor \"" + name + "\"";
            if (!value.is_object()) throw CheckpointError(tensor + " has no entry object");
            TensorEntry entry;
            // A missing key yields JSON null, which then fails the type check, so absent and
            // mistyped fields give the same error. The shape and offsets below work alike.
            const auto dtype = value.value("dtype", nlohmann::json());
            if (!dtype.is_string()) throw CheckpointError(tensor + " has no dtype");
            const auto typeName = dtype.get<std::string>();
            if (typeName == "F32") entry.type = TensorType::float32;
            else if (typeName == "F16") entry.type = TensorType::float16;
            else if (typeName == "BF16") entry.type = TensorType::bfloat16;
            else throw CheckpointError(tensor + " has dtype " + typeName + "; only F32, F16 and BF16 are read");

            const auto shape = value.value("shape", nlohmann::json());
            if (!shape.is_array()) throw CheckpointError(tensor + " has no shape");
            // An empty shape is a scalar and keeps the count at 1.
            uint64_t count = 1;
            for (const auto& size : shape) {
                if (!size.is_number_unsigned()) throw CheckpointError(tensor + " has a shape that is not a list of sizes");
                const auto dimension = size.get<uint64_t>();
                // Dividing by 8 leaves headroom for the later multiplication by the element size,
                // at most 4. The zero test avoids a division by zero; a zero dimension makes the
                // count 0, and the tensor must then hold no bytes.
                if (dimension != 0 && count > std::numeric_limits<uint64_t>::max() / 8 / dimension)
                    throw CheckpointError(tensor + " has a shape too large for any file");
                count *= dimension;
                entry.shape.push_back(static_cast<int64_t>(dimension));
            }
            const auto offsets = value.value("data_offsets", nlohmann::json());
            if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
                !offsets[1].is_number_unsigned())
                throw CheckpointError(tensor + " has no [begin, end] data_offsets");
            entry.begin = offsets[0].get<uint64_t>();
            entry.end = offsets[1].get<uint64_t>();
            // Testing the order first means end - begin cannot wrap in the size check that
            // follows.
            if (entry.begin > entry.end || entry.end > dataBytes)
                throw CheckpointError(tensor + " has data offsets [" + std::to_string(entry.begin) + ", " +
                                      std::to_string(entry.end) + ") outside the file's " + std::to_string(dataBytes) +
                                      " data bytes");
            // An F16 tensor of shape [2, 3] has 6 elements and must span exactly 12 bytes.
            if (entry.end - entry.begin != count * elementBytes(entry.type))
                throw CheckpointError(tensor + " holds " + std::to_string(entry.end - entry.begin) + " bytes, its shape needs " +
                                      std::to_string(count * elementBytes(entry.type)));
            entries_.emplace(name, std::move(entry));
        }
    } catch (...) {
        ::munmap(mapping_, mappedBytes_);
        mapping_ = nullptr;
        throw;
    }
}

SafetensorsFile::~SafetensorsFile() {
    if (mapping_) ::munmap(mapping_, mappedBytes_);
}

const TensorEntry& SafetensorsFile::entry(const std::string& name) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) throw CheckpointError(path_.string() + ": tensor \"" + name + "\" is missing");
    return found->second;
}

// An unknown name throws from entry() before any pointer is formed.
const unsigned char* SafetensorsFile::data(const std::string& name) const { return dataStart_ + entry(name).begin; }

// Sums the tensors' own ranges, so the header and any bytes no tensor claims are left out;
// release() does not lower it.
uint64_t SafetensorsFile::dataBytes() const {
    uint64_t total = 0;
    for (const auto& [name, entry] : entries_) total += entry.end - entry.begin;
    return total;
}

// Gives a tensor's memory back once it has been used, while its entry and pointers stay valid.
void SafetensorsFile::release(const std::string& name) const {
    const TensorEntry& found = entry(name);
    static const auto pageBytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Only whole pages inside the tensor: a page it shares with a neighbour may still be wanted.
    const auto begin = reinterpret_cast<uintptr_t>(dataStart_ + found.begin);
    const auto end = reinterpret_cast<uintptr_t>(dataStart_ + found.end);
    // The start rounds up and the end down. With 4096-byte pages, addresses 5000 to 20000 drop
    // 8192 to 16384, while 5000 to 8000 give 8192 and 4096, so nothing is dropped.
    const uintptr_t first = (begin + pageBytes - 1) / pageBytes * pageBytes;
    const uintptr_t last = end / pageBytes * pageBytes;
    // The mapping is read-only and file-backed: dropped pages come back from the file if read again.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

} // namespace convertwhisper
