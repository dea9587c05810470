#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonexa {

class MappedFile;

// A safetensors file: an 8-byte little-endian header length, a JSON header naming each tensor's
// element type, shape and byte range, and the raw little-endian payload. The file is mapped once;
// tensors are copied out on request. Format errors are CosyVoice3Error::invalidSafetensors; file-system
// and JSON syntax errors pass unchanged.
// Thread rule: immutable after construction; accessors may run on any thread at once.
class SafetensorsFile {
public:
    enum class DType { f16, bf16, f32, f64, i8, i16, i32, i64, u8, u16, u32, u64, boolean };
    static std::string rawValue(DType dtype);
    static std::optional<DType> dtypeFromRawValue(std::string_view raw);
    static int byteSize(DType dtype);

    struct TensorInfo {
        DType dtype = DType::f32;
        std::vector<std::int64_t> shape;
        // Absolute byte offsets in the file; dataStart <= dataEnd <= file size.
        std::int64_t dataStart = 0;
        std::int64_t dataEnd = 0;
        bool operator==(const TensorInfo&) const = default;
    };

    explicit SafetensorsFile(const std::filesystem::path& path);
    ~SafetensorsFile();

    std::int64_t payloadStart() const { return payloadStart_; }
    const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }

    TensorInfo tensorInfo(const std::string& name) const;
    std::vector<std::uint8_t> rawData(const std::string& name) const;
    // The tensor's bytes in the mapped file, without copying; valid while this object lives.
    std::span<const std::uint8_t> rawView(const std::string& name) const;
    // F32 as stored, F64 rounded to single precision; other types are refused.
    std::vector<float> asFloat32(const std::string& name) const;
    // I32 as stored, I64 narrowed to its low 32 bits; other types are refused.
    std::vector<std::int32_t> asInt32(const std::string& name) const;
    std::int32_t scalarInt32(const std::string& name) const;

private:
    std::shared_ptr<const MappedFile> file_;
    std::int64_t payloadStart_ = 0;
    std::map<std::string, TensorInfo> tensors_;
};

} // namespace sonexa
