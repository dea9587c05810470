/*
 * Validates a safetensors file once, at construction, and then serves its tensors by name. The
 * constructor maps the file, decodes the length prefix, parses the JSON header and fills a map of
 * element types, shapes and absolute byte ranges. The accessors look a name up in that map and
 * view, copy or convert the mapped bytes, doing no range checks of their own. They therefore
 * depend on the constructor having refused every range that leaves the file. The mapping and the
 * map are the only shared state, and neither changes after construction.
 */
#include "toolkit/tts/common/SafetensorsFile.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/common/MappedFile.h"

namespace sonexa {

namespace {

// Ties one element type to its spelling in the header and its width in bytes.
struct DTypeRow {
    SafetensorsFile::DType dtype;
    const char* raw;
    int size;
};
// The three lookups below scan this table, so a new DType value needs a row here. Without one its
// name reads as empty, its size as 0, and headers that use it are refused.
constexpr DTypeRow dtypeRows[] = {
    {SafetensorsFile::DType::f16, "F16", 2}, {SafetensorsFile::DType::bf16, "BF16", 2},
    {SafetensorsFile::DType::f32, "F32", 4}, {SafetensorsFile::DType::f64, "F64", 8},
    {SafetensorsFile::DType::i8, "I8", 1},   {SafetensorsFile::DType::i16, "I16", 2},
    {SafetensorsFile::DType::i32, "I32", 4}, {SafetensorsFile::DType::i64, "I64", 8},
    {SafetensorsFile::DType::u8, "U8", 1},   {SafetensorsFile::DType::u16, "U16", 2},
    {SafetensorsFile::DType::u32, "U32", 4}, {SafetensorsFile::DType::u64, "U64", 8},
    {SafetensorsFile::DType::boolean, "BOOL", 1}};

[[noreturn]] void fail(std::string message) { throw CosyVoice3Error::invalidSafetensors(std::move(message)); }

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> integer(const nlohmann::json& value) {
    // Must come before the signed test, because nlohmann's is_number_integer is also true for
    // unsigned values, and reading one above INT64_MAX as signed would change its value.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

} // namespace

// Yields an empty string for a value that has no row in the table.
std::string SafetensorsFile::rawValue(DType dtype) {
    for (const auto& row : dtypeRows)
        if (row.dtype == dtype) return row.raw;
    return {};
}

// The match is exact and case-sensitive: "F32" is found, "f32" is not.
std::optional<SafetensorsFile::DType> SafetensorsFile::dtypeFromRawValue(std::string_view raw) {
    for (const auto& row : dtypeRows)
        if (raw == row.raw) return row.dtype;
    return std::nullopt;
}

int SafetensorsFile::byteSize(DType dtype) {
    for (const auto& row : dtypeRows)
        if (row.dtype == dtype) return row.size;
    return 0;
}

// Builds the tensor map or throws; one bad entry rejects the whole file, so a constructed object
// holds only entries that passed the checks.
SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) : file_(MappedFile::open(path)) {
    const auto bytes = file_->bytes();
    // Guards both the eight-byte read and the subtraction size - 8 below, which is unsigned and
    // would wrap for a shorter file.
    if (bytes.size() < 8) fail("file smaller than 8 byte header: " + path.string());
    std::uint64_t headerLength = 0;
    // Starts at the most significant byte, index 7, and shifts each lower byte in. Bytes 10 01
    // followed by six zeros (hex) give 0x0110 = 272, so the payload starts at 280.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | bytes[static_cast<std::size_t>(i)];
    // Compared without adding, so a huge length cannot wrap around.
    if (headerLength > bytes.size() - 8)
        fail("header length " + std::to_string(headerLength) + " exceeds file size " + std::to_string(bytes.size()));
    payloadStart_ = static_cast<std::int64_t>(8 + headerLength);
    // Only the header bytes are given to the parser; a syntax error leaves as nlohmann's own
    // exception, not through fail.
    const auto header = nlohmann::json::parse(bytes.begin() + 8, bytes.begin() + static_cast<std::ptrdiff_t>(payloadStart_));
    if (!header.is_object()) fail("header is not a JSON object");
    const auto fileSize = static_cast<std::int64_t>(bytes.size());
    for (const auto& [name, entry] : header.items()) {
        // The format reserves this key for free-form file information, so it has no dtype, shape
        // or offsets to check.
        if (name == "__metadata__") continue;
        TensorInfo info;
        bool valid = entry.is_object() && !entry.empty();
        if (valid) {
            const auto dtype = entry.find("dtype");
            const auto shape = entry.find("shape");
            const auto offsets = entry.find("data_offsets");
            // The order matters: each find result is compared with end() before it is
            // dereferenced, and the size test lets the offsets be indexed with 0 and 1 below.
            valid = dtype != entry.end() && dtype->is_string() && shape != entry.end() && shape->is_array() &&
                    offsets != entry.end() && offsets->is_array() && offsets->size() == 2;
            if (valid) {
                const auto parsedType = dtypeFromRawValue(dtype->get<std::string>());
                valid = parsedType.has_value();
                if (valid) info.dtype = *parsedType;
            }
            if (valid) {
                for (const auto& dimension : *shape) {
                    const auto value = integer(dimension);
                    if (!value) {
                        valid = false;
                        break;
                    }
                    info.shape.push_back(*value);
                }
            }
            if (valid) {
                // Offsets in the header count from the payload start, not from the file start.
                // With a payload start of 280, [0, 16] becomes 280 to 296. Equal offsets are
                // accepted and describe a tensor without bytes.
                const auto begin = integer((*offsets)[0]);
                const auto end = integer((*offsets)[1]);
                // Reversed, negative or out-of-file ranges would be read out of bounds later.
                valid = begin && end && *begin >= 0 && *begin <= *end && *end <= fileSize - payloadStart_;
                if (valid) {
                    info.dataStart = payloadStart_ + *begin;
                    info.dataEnd = payloadStart_ + *end;
                }
            }
        }
        if (!valid) fail("bad entry for tensor " + name);
        tensors_.emplace(name, std::move(info));
    }
}

SafetensorsFile::~SafetensorsFile() = default;

// Returns a copy of the entry; an unknown name throws, and the accessors below rely on this for
// their own missing-name handling.
SafetensorsFile::TensorInfo SafetensorsFile::tensorInfo(const std::string& name) const {
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) fail("tensor not found: " + name);
    return found->second;
}

std::vector<std::uint8_t> SafetensorsFile::rawData(const std::string& name) const {
    const TensorInfo info = tensorInfo(name);
    const auto bytes = file_->bytes();
    return {bytes.begin() + info.dataStart, bytes.begin() + info.dataEnd};
}

std::span<const std::uint8_t> SafetensorsFile::rawView(const std::string& name) const {
    const TensorInfo info = tensorInfo(name);
    // An empty tensor at the very end of the file gives an offset equal to the file size with
    // count 0, which subspan allows.
    return file_->bytes().subspan(static_cast<std::size_t>(info.dataStart),
                                  static_cast<std::size_t>(info.dataEnd - info.dataStart));
}

// Bytes are copied with memcpy because a tensor may start at any file offset, where reading
// through a float pointer could be misaligned. No byte swapping is done, so the values are right
// only on a little-endian host.
std::vector<float> SafetensorsFile::asFloat32(const std::string& name) const {
    const TensorInfo info = tensorInfo(name);
    const std::uint8_t* data = file_->bytes().data() + info.dataStart;
    const auto length = static_cast<std::size_t>(info.dataEnd - info.dataStart);
    std::vector<float> values;
    switch (info.dtype) {
    case DType::f32:
        // Element counts come from the byte range, not from the shape: 12 bytes give 3 floats.
        values.resize(length / 4);
        if (!values.empty()) std::memcpy(values.data(), data, values.size() * 4); // an empty vector has no storage
        return values;
    case DType::f64:
        values.resize(length / 8);
        for (std::size_t i = 0; i < values.size(); ++i) {
            double value;
            std::memcpy(&value, data + i * 8, 8);
            values[i] = static_cast<float>(value);
        }
        return values;
    default: fail("asFloat32 unsupported for dtype " + rawValue(info.dtype));
    }
}

std::vector<std::int32_t> SafetensorsFile::asInt32(const std::string& name) const {
    const TensorInfo info = tensorInfo(name);
    const std::uint8_t* data = file_->bytes().data() + info.dataStart;
    const auto length = static_cast<std::size_t>(info.dataEnd - info.dataStart);
    std::vector<std::int32_t> values;
    switch (info.dtype) {
    case DType::i32:
        values.resize(length / 4);
        if (!values.empty()) std::memcpy(values.data(), data, values.size() * 4); // an empty vector has no storage
        return values;
    case DType::i64:
        values.resize(length / 8);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::uint64_t value;
            std::memcpy(&value, data + i * 8, 8);
            // Goes through unsigned so that the upper half is simply dropped: 4294967297 becomes
            // 1, while -1 stays -1 because its low 32 bits are all set.
            values[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        }
        return values;
    default: fail("asInt32 unsupported for dtype " + rawValue(info.dtype));
    }
}

// Takes the first element and ignores further ones, so a tensor of shape [1] works as well as one
// without dimensions. The element types are those asInt32 accepts.
std::int32_t SafetensorsFile::scalarInt32(const std::string& name) const {
    const auto values = asInt32(name);
    if (values.empty()) fail("tensor " + name + " is empty");
    return values.front();
}

} // namespace sonexa
