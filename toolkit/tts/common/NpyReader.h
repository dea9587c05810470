#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace sonexa {

// Reads one array of NumPy's .npy format: half or single precision floats or 32-bit integers,
// little-endian, row-major; the values come back as floats. Every failure is
// MagpieError::invalidNpyFile with the caller's name as path.
// Thread rule: pure functions.
namespace NpyReader {

enum class DType { float16, float32, int32 };
int byteSize(DType dtype);

struct Array {
    std::vector<std::int64_t> shape;
    DType dtype = DType::float32;
    std::vector<float> data;

    std::size_t count() const { return data.size(); }
    // Throws MagpieError "expected shape [..], got [..]" with `name` as path unless the shapes are equal.
    void checkShape(const std::vector<std::int64_t>& expected, const std::string& name) const;
};

// Maps the file and parses it under its last path component; file-system errors pass unchanged.
Array read(const std::filesystem::path& path);
Array parse(std::span<const std::uint8_t> bytes, const std::string& name);

// Header lookups by plain text search; each throws MagpieError with `name` on failure.
std::string headerValue(const std::string& header, const std::string& key, const std::string& name);
bool headerBool(const std::string& header, const std::string& key, const std::string& name);
std::vector<std::int64_t> parseShape(const std::string& header, const std::string& name);

// IEEE half to single precision, exact.
float halfToFloat(std::uint16_t half);

} // namespace NpyReader
} // namespace sonexa
