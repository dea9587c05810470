// Feeds the speaker-diarization checkpoint reader. An input that starts like a zip file is the
// checkpoint file itself (the archive layer); any other input is a data.pkl, packed here into a
// well-formed archive beside storage records "0" to "15" of 16 * k bytes each, so that mutations of
// the pickle and its tensor views are not all stopped at the records' checksums.
// The only way out of the reader is a state dict or a CheckpointError; anything else (another
// exception, a crash, an allocation beyond libFuzzer's limit, a leak) is a finding.

#include "conversion/diarizer/CheckpointReader.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void put(std::string& out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A plain zip archive with its records stored, as torch.save writes them (without the alignment).
std::string archive(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string out, directory;
    for (const auto& [name, data] : records) {
        const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        const uint64_t offset = out.size();
        put(out, 0x04034b50, 4), put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4);
        put(out, crc, 4), put(out, data.size(), 4), put(out, data.size(), 4), put(out, name.size(), 2), put(out, 0, 2);
        out += name;
        out += data;
        put(directory, 0x02014b50, 4), put(directory, 20, 2), put(directory, 20, 2), put(directory, 0, 2);
        put(directory, 0, 2), put(directory, 0, 4), put(directory, crc, 4), put(directory, data.size(), 4);
        put(directory, data.size(), 4), put(directory, name.size(), 2), put(directory, 0, 2), put(directory, 0, 2);
        put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 4), put(directory, offset, 4);
        directory += name;
    }
    const uint64_t directoryOffset = out.size();
    out += directory;
    put(out, 0x06054b50, 4), put(out, 0, 2), put(out, 0, 2), put(out, records.size(), 2), put(out, records.size(), 2);
    put(out, directory.size(), 4), put(out, directoryOffset, 4), put(out, 0, 2);
    return out;
}

std::string checkpointOf(std::string_view input) {
    if (input.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return std::string(input);
    std::vector<std::pair<std::string, std::string>> records{{"archive/data.pkl", std::string(input)},
                                                             {"archive/byteorder", "little"}};
    for (int key = 0; key < 16; ++key) {
        std::string bytes(static_cast<std::size_t>(16 * key), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + key);
        records.emplace_back("archive/data/" + std::to_string(key), std::move(bytes));
    }
    records.emplace_back("archive/version", "3\n");
    return archive(records);
}

// The reader takes a path: one anonymous in-memory file, rewritten for every input.
int memoryFile() {
    static const int descriptor = [] {
        const int fd = ::memfd_create("checkpoint", 0);
        if (fd < 0) std::abort();
        return fd;
    }();
    return descriptor;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = checkpointOf({reinterpret_cast<const char*>(data), size});
    const int fd = memoryFile();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) std::abort();
    try {
        const auto stateDict = diarizerconvert::readCheckpoint("/proc/self/fd/" + std::to_string(fd));
        for (const auto& [name, tensor] : stateDict)
            if (!tensor.is_contiguous()) std::abort(); // every tensor owns its values, laid out plainly
    } catch (const diarizerconvert::CheckpointError&) {
    }
    return 0;
}
