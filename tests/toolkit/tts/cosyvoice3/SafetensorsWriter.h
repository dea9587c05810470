/*
 * Builds a safetensors file from tensors collected by chained add and addSparse calls. write then
 * lays the file out as an 8-byte header length, the JSON header and the tensor data, and returns
 * where each tensor's data begins. Those positions are what writeAt expects, so it can be used
 * only after write has created the file.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace sonexa::testing {

// Writes small safetensors files for tests. A tensor given no bytes is left as a hole of its size
// (the file is extended with ftruncate), so a half-gigabyte table costs only the rows written into it
// afterwards with `writeAt`.
class SafetensorsWriter {
public:
    // byteSize is the space the tensor takes in the file. For a dense tensor it equals
    // bytes.size(); for a sparse one it alone records the size of the hole.
    struct Tensor {
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::vector<std::uint8_t> bytes; // empty: sparse
        std::int64_t byteSize = 0;
    };

    // Copies the values as raw memory. The dtype text and the shape go into the header unchecked,
    // so the caller must make them agree with T and the number of values. Adding a name again
    // replaces the earlier tensor.
    template <typename T>
    SafetensorsWriter& add(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                           const std::vector<T>& values) {
        Tensor t{dtype, std::move(shape), {}, static_cast<std::int64_t>(values.size() * sizeof(T))};
        t.bytes.resize(values.size() * sizeof(T));
        if (!values.empty()) std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
        tensors_[name] = std::move(t);
        return *this;
    }
    SafetensorsWriter& addSparse(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                                 int elementSize) {
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        tensors_[name] = Tensor{dtype, std::move(shape), {}, count * elementSize};
        return *this;
    }

    // Writes the file; returns each tensor's absolute data start.
    std::map<std::string, std::int64_t> write(const std::filesystem::path& path) const {
        nlohmann::json header = nlohmann::json::object();
        // Offsets count from the end of the header and follow the map's name order, not the order
        // of the add calls. In a file with both embedding tables, speech_embedding therefore
        // starts at 0 and text_embedding after its 6761 * 896 * 4 bytes.
        std::int64_t offset = 0;
        std::map<std::string, std::int64_t> relative;
        for (const auto& [name, t] : tensors_) {
            header[name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.byteSize}}};
            relative[name] = offset;
            offset += t.byteSize;
        }
        const std::string text = header.dump();
        const std::uint64_t length = text.size();
        {
            // The inner scope closes the stream, which flushes the header before the file is
            // opened again through a descriptor.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(&length), 8);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        const std::int64_t base = 8 + static_cast<std::int64_t>(text.size());
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (::ftruncate(fd, base + offset) != 0) throw std::runtime_error("ftruncate failed");
        for (const auto& [name, t] : tensors_)
            if (!t.bytes.empty())
                if (::pwrite(fd, t.bytes.data(), t.bytes.size(), base + relative[name]) < 0) throw std::runtime_error("pwrite");
        ::close(fd);
        std::map<std::string, std::int64_t> absolute;
        // Callers get positions from the start of the file: relative offset plus the length field
        // and the header.
        for (auto& [name, r] : relative) absolute[name] = base + r;
        return absolute;
    }

    // The offset is absolute, as returned by write. The file is opened without being created or
    // truncated, so the other bytes stay as they are.
    static void writeAt(const std::filesystem::path& path, std::int64_t offset, const void* data, std::size_t size) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (::pwrite(fd, data, size, offset) < 0) throw std::runtime_error("pwrite");
        ::close(fd);
    }

private:
    std::map<std::string, Tensor> tensors_;
};

} // namespace sonexa::testing
