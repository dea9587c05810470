#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace convertwhisper {

// A damaged or unexpected checkpoint file; the message names the file and, where one is at fault,
// the tensor.
class CheckpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TensorType { float32, float16, bfloat16 };

// One tensor's entry in the header, checked against the file.
struct TensorEntry {
    TensorType type = TensorType::float32;
    std::vector<int64_t> shape;
    uint64_t begin = 0; // byte offsets into the data that follows the header
    uint64_t end = 0;
};

// A read-only view of a .safetensors file: an 8-byte little-endian header length, a JSON header
// naming each tensor's dtype, shape and [begin, end) data offsets, then the data. Every entry is
// checked when the file is opened (known dtype, sizes that fit, offsets inside the data, a byte
// count equal to the shape's), so reading a tensor later cannot run past the file.
// Thread rule: immutable after opening; reads may run concurrently.
class SafetensorsFile {
public:
    // Maps the file and checks its header; throws CheckpointError.
    explicit SafetensorsFile(const std::filesystem::path& path);
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool contains(const std::string& name) const { return entries_.count(name) > 0; }
    const std::map<std::string, TensorEntry>& entries() const { return entries_; }
    // Throws CheckpointError naming the tensor when the file has none of that name.
    const TensorEntry& entry(const std::string& name) const;
    // The tensor's bytes (little-endian, row-major).
    const unsigned char* data(const std::string& name) const;
    // The bytes of every tensor together.
    uint64_t dataBytes() const;
    // Gives the tensor's mapped pages back to the system once it has been copied, so that reading
    // a checkpoint larger than the memory left does not keep all of it resident.
    void release(const std::string& name) const;

private:
    std::filesystem::path path_;
    std::map<std::string, TensorEntry> entries_;
    void* mapping_ = nullptr;
    std::size_t mappedBytes_ = 0;
    const unsigned char* dataStart_ = nullptr;
};

} // namespace convertwhisper
