/*
 * Parses a .npy image into a shape and a vector of floats. read maps a file and hands its bytes to
 * parse, which checks the preamble, copies out the header text, looks up its three entries by
 * searching that text, and compares the payload size with the shape before it allocates or
 * converts values. The helpers report problems through fail, which throws, so a returned Array has
 * passed each check and owns its data.
 */
#include "toolkit/tts/common/NpyReader.h"

#include <cstring>

#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/common/MappedFile.h"
#include "toolkit/tts/common/SayAsInterpreter.h"

namespace sonexa::NpyReader {

namespace {

constexpr std::uint8_t magic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

// Being noreturn, it lets parse leave dtype unset on the branch that refuses an unknown type.
[[noreturn]] void fail(const std::string& name, std::string reason) {
    throw MagpieError::invalidNpyFile(name, std::move(reason));
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

std::size_t findQuotedKey(const std::string& header, const std::string& key, const std::string& name) {
    const std::size_t at = header.find("'" + key + "'");
    if (at == std::string::npos) fail(name, "missing header key '" + key + "'");
    // The 2 stands for the quotes, so the result is the index just past the closing one: in
    // "{'descr': '<f4'" the key starts at 1 and the result is 8.
    return at + key.size() + 2;
}

// Goes from the highest byte down, so the bytes 76 00 (hex) give 118. It has no bounds check; the
// caller must know that at + width fits.
std::uint32_t readLittleEndian(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

} // namespace

int byteSize(DType dtype) { return dtype == DType::float16 ? 2 : 4; }

void Array::checkShape(const std::vector<std::int64_t>& expected, const std::string& name) const {
    // The number of dimensions counts too: [1, 4] does not equal [4].
    if (shape != expected) fail(name, "expected shape " + shapeText(expected) + ", got " + shapeText(shape));
}

float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t fraction = half & 0x3FFu;
    std::uint32_t bits;
    // Exponent 31 marks infinity and NaN. The fraction is carried along, so a NaN keeps its
    // non-zero fraction and does not become infinity.
    if (exponent == 31) {
        bits = sign | 0x7F800000u | (fraction << 13);
    } else if (exponent != 0) {
        // The exponent biases are 15 and 127, hence 112, and the fraction grows from 10 to 23
        // bits, hence 13. 0x3C00 has exponent 15, which becomes 127, the float 1.0.
        bits = sign | ((exponent + 112) << 23) | (fraction << 13);
    } else if (fraction == 0) {
        // Keeps the sign of a negative zero.
        bits = sign;
    } else {
        // Subnormal: shift the fraction up until its leading one becomes the implicit bit.
        exponent = 113;
        // Ends because the fraction is not zero here. For 0x0001 it shifts ten times, leaving
        // exponent 103, which is 2^-24.
        while ((fraction & 0x400u) == 0) {
            fraction <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((fraction & 0x3FFu) << 13);
    }
    float value;
    // Copying the bytes reads the bits as a float without breaking the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string headerValue(const std::string& header, const std::string& key, const std::string& name) {
    const std::size_t after = findQuotedKey(header, key, name);
    const std::size_t open = header.find('\'', after);
    if (open == std::string::npos) fail(name, "missing value for '" + key + "'");
    const std::size_t close = header.find('\'', open + 1);
    if (close == std::string::npos) fail(name, "unterminated value for '" + key + "'");
    return header.substr(open + 1, close - open - 1);
}

bool headerBool(const std::string& header, const std::string& key, const std::string& name) {
    const std::size_t after = findQuotedKey(header, key, name);
    const std::size_t isTrue = header.find("True", after);
    const std::size_t isFalse = header.find("False", after);
    if (isTrue == std::string::npos && isFalse == std::string::npos) fail(name, "missing bool value for '" + key + "'");
    // npos is the largest value, so a word that is absent loses the comparison; if both occur
    // after the key, the nearer one decides.
    return isTrue < isFalse;
}

std::vector<std::int64_t> parseShape(const std::string& header, const std::string& name) {
    const std::size_t key = header.find("'shape'");
    if (key == std::string::npos) fail(name, "missing 'shape' key");
    const std::size_t open = header.find('(', key + 7);
    // "()" has no dimension to collect and is refused at the end.
    if (open == std::string::npos) fail(name, "missing '(' in shape");
    const std::size_t close = header.find(')', open + 1);
    if (close == std::string::npos) fail(name, "missing ')' in shape");
    const std::string inside = header.substr(open + 1, close - open - 1);
    std::vector<std::int64_t> shape;
    std::size_t start = 0;
    // The <= allows one last empty piece after a trailing comma. "(3,)" yields "3" and then "",
    // which is skipped, so the shape is [3].
    while (start <= inside.size()) {
        std::size_t end = inside.find(',', start);
        if (end == std::string::npos) end = inside.size();
        std::string piece = inside.substr(start, end - start);
        const std::size_t first = piece.find_first_not_of(" \t");
        const std::size_t last = piece.find_last_not_of(" \t");
        if (first != std::string::npos) {
            if (const auto value = SayAsInterpreter::parseInteger(piece.substr(first, last - first + 1))) shape.push_back(*value);
        }
        start = end + 1;
    }
    if (shape.empty()) fail(name, "could not parse shape '" + inside + "'");
    return shape;
}

Array parse(std::span<const std::uint8_t> bytes, const std::string& name) {
    // Ten bytes hold the magic, two version bytes and the shortest length field, so version 1
    // needs no further size check before its length is read.
    if (bytes.size() < 10) fail(name, "file too small");
    for (std::size_t i = 0; i < 6; ++i)
        if (bytes[i] != magic[i]) fail(name, "bad magic byte " + std::to_string(i));
    const int major = bytes[6];
    const int minor = bytes[7];
    std::uint64_t headerLength = 0;
    std::size_t headerStart = 0;
    // These versions store the header length in four bytes instead of two, which moves the header
    // start from 10 to 12.
    if (major == 2 || major == 3) {
        if (bytes.size() <= 11) fail(name, "truncated v2 header");
        headerLength = readLittleEndian(bytes, 8, 4);
        headerStart = 12;
    } else if (major == 1) {
        headerLength = readLittleEndian(bytes, 8, 2);
        headerStart = 10;
    } else {
        fail(name, "unsupported NPY version " + std::to_string(major) + "." + std::to_string(minor));
    }
    // The sum is 64 bits wide, so a length near the 32-bit maximum cannot wrap around and pass the
    // test below. That test also comes before the reserve, so a false length allocates nothing.
    const std::uint64_t headerEnd = headerStart + headerLength;
    if (bytes.size() < headerEnd) fail(name, "header out of range");
    std::string header;
    header.reserve(headerLength);
    for (std::size_t i = headerStart; i < headerEnd; ++i) {
        if (bytes[i] > 0x7F) fail(name, "non-ASCII header");
        header.push_back(static_cast<char>(bytes[i]));
    }
    const std::string descr = headerValue(header, "descr", name);
    const bool fortran = headerBool(header, "fortran_order", name);
    std::vector<std::int64_t> shape = parseShape(header, name);
    DType dtype;
    if (descr == "<f2" || descr == "|f2" || descr == "=f2")
        dtype = DType::float16;
    else if (descr == "<f4" || descr == "|f4" || descr == "=f4")
        dtype = DType::float32;
    else if (descr == "<i4" || descr == "|i4" || descr == "=i4")
        dtype = DType::int32;
    else
        fail(name, "unsupported dtype '" + descr + "'");
    // The values are copied in file order, so a column-major array would come out with its
    // elements in the wrong places.
    if (fortran) fail(name, "Fortran-order arrays are not supported");

    const std::uint64_t available = bytes.size() - headerEnd;
    // A shape whose size cannot be represented, or a negative dimension, can never match the data.
    std::uint64_t count = 1;
    bool representable = true;
    // Dividing by 4, the largest element size, leaves room for the multiplication by byteSize
    // below. A zero dimension skips the division and makes the count 0. Shape [3, 4] gives 12, or
    // 48 bytes as float32.
    for (const std::int64_t dimension : shape) {
        if (dimension < 0 || (dimension != 0 && count > (UINT64_MAX / 4) / static_cast<std::uint64_t>(dimension))) {
            representable = false;
            break;
        }
        count *= static_cast<std::uint64_t>(dimension);
    }
    if (!representable)
        fail(name, "payload size mismatch (shape " + shapeText(shape) + " has no representable size, file has " +
                       std::to_string(available) + ")");
    const std::uint64_t payload = count * static_cast<std::uint64_t>(byteSize(dtype));
    // Extra bytes at the end are refused as well as missing ones. After this test the allocation
    // below is bounded by the size of the input.
    if (payload != available)
        fail(name, "payload size mismatch (expected " + std::to_string(payload) + ", file has " + std::to_string(available) + ")");

    Array array;
    array.shape = std::move(shape);
    array.dtype = dtype;
    array.data.resize(count);
    const std::uint8_t* source = bytes.data() + headerEnd;
    switch (dtype) {
    case DType::float32:
        // An array with a zero in its shape has no payload and an empty vector no storage.
        if (payload > 0) std::memcpy(array.data.data(), source, payload);
        break;
    case DType::int32:
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t value;
            // The source may not be aligned for an integer, hence the copy. Values beyond 2^24 can
            // round in the float: 16777217 becomes 16777216.
            std::memcpy(&value, source + i * 4, 4);
            array.data[i] = static_cast<float>(value);
        }
        break;
    case DType::float16:
        // The low byte comes first: 00 3C (hex) is 0x3C00, or 1.0.
        for (std::size_t i = 0; i < count; ++i)
            array.data[i] = halfToFloat(static_cast<std::uint16_t>(source[i * 2] | (source[i * 2 + 1] << 8)));
        break;
    }
    return array;
}

Array read(const std::filesystem::path& path) {
    // The mapping has to stay alive until parse returns; the Array holds copies and does not
    // depend on it.
    const auto file = MappedFile::open(path);
    return parse(file->bytes(), path.filename().string());
}

} // namespace sonexa::NpyReader
