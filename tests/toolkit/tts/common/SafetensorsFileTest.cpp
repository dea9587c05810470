/*
 * Builds small safetensors files byte by byte and checks what the reader returns or refuses. The
 * append and writeFile helpers assemble the length field, JSON header and payload in a temporary
 * folder, and messageOf turns the reader's own exception into a string that can be compared. The
 * first case reads one payload through many header entries, some of which share bytes. The second
 * feeds in broken lengths, headers and entries, then ends on a range that just fits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "testing/TempDir.h"
#include "toolkit/tts/common/CosyVoice3Error.h"
#include "toolkit/tts/common/SafetensorsFile.h"

using namespace sonexa;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Copies the values' memory as it stands, so T must be trivially copyable and the bytes take the
// machine's own order. The expected results below rely on that being little-endian.
template <typename T>
void append(Bytes& bytes, const std::vector<T>& values) {
    // The old size has to be taken before resize, since it is where the new values start.
    const std::size_t at = bytes.size();
    bytes.resize(at + values.size() * sizeof(T));
    std::memcpy(bytes.data() + at, values.data(), values.size() * sizeof(T));
}

// Writes the 8-byte length, the header text and the payload.
std::filesystem::path writeFile(const testsupport::TempDir& dir, const std::string& header, const Bytes& payload,
                                std::optional<std::uint64_t> length = std::nullopt) {
    Bytes bytes;
    // The length field normally matches the header. Passing a length makes it lie, which lets a
    // case claim 100 bytes for a header of 42.
    append(bytes, std::vector<std::uint64_t>{length.value_or(header.size())});
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // The name is fixed, so a second call in the same folder replaces the earlier file.
    const auto path = dir / "weights.safetensors";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the path is handed to a reader.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                    static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Runs the action and returns the message of a CosyVoice3Error, after checking that what() is the
// same message behind a fixed prefix. Other exception types pass through and fail the calling
// case, and an action that does not throw gives "no error", which matches none of the expected
// messages.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CosyVoice3Error& error) {
        EXPECT_EQ(std::string(error.what()), "Invalid safetensors file: " + error.message());
        return error.message();
    }
    return "no error";
}

} // namespace

TEST(SafetensorsFileTest, ReadsTensorsOfEveryConvertedType) {
    testsupport::TempDir dir;
    Bytes payload;
    append(payload, std::vector<float>{1.5f, -2.0f, 3.0f});                     // 0..12
    // Two spare bytes stretch the "tail" range to 14 bytes, which is no multiple of four. They
    // also put the doubles at offset 14, so the reader meets values that are not aligned to eight
    // bytes.
    payload.insert(payload.end(), {0xAA, 0xBB});                                  // 12..14 (F32 tail)
    append(payload, std::vector<double>{0.1, 1e300, -2.5});                      // 14..38
    // 2^32 + 1 does not fit 32 bits; its low half is 1, which is what asInt32 is expected to
    // return.
    append(payload, std::vector<std::int64_t>{(std::int64_t(1) << 32) + 1, -1}); // 38..54
    append(payload, std::vector<std::int32_t>{7, -8});                           // 54..62
    const nlohmann::json header = {
        {"__metadata__", {{"format", "pt"}}},
        {"w", {{"dtype", "F32"}, {"shape", {3}}, {"data_offsets", {0, 12}}}},
        {"tail", {{"dtype", "F32"}, {"shape", {3}}, {"data_offsets", {0, 14}}}},
        {"d", {{"dtype", "F64"}, {"shape", {3}}, {"data_offsets", {14, 38}}}},
        {"l", {{"dtype", "I64"}, {"shape", {2}}, {"data_offsets", {38, 54}}}},
        {"i", {{"dtype", "I32"}, {"shape", nlohmann::json::array()}, {"data_offsets", {54, 62}}}},
        {"none", {{"dtype", "I32"}, {"shape", {0}}, {"data_offsets", {62, 62}}}},
        {"h", {{"dtype", "BF16"}, {"shape", {1}}, {"data_offsets", {0, 2}}}},
        {"u", {{"dtype", "U8"}, {"shape", {1}}, {"data_offsets", {0, 1}}}},
    };
    const SafetensorsFile file(writeFile(dir, header.dump(), payload));
    // Offsets in the header count from the payload, whereas TensorInfo holds positions in the
    // file. Each is therefore shifted by 8 bytes of length field plus the header's size.
    const auto headerSize = static_cast<std::int64_t>(header.dump().size());
    EXPECT_EQ(file.payloadStart(), 8 + headerSize);
    // The header has nine keys, but __metadata__ describes the file and is not counted as a
    // tensor.
    EXPECT_EQ(file.tensors().size(), 8u);
    EXPECT_EQ(file.tensorInfo("d"), (SafetensorsFile::TensorInfo{SafetensorsFile::DType::f64, {3}, 8 + headerSize + 14,
                                                                  8 + headerSize + 38}));
    EXPECT_TRUE(file.tensorInfo("i").shape.empty());
    EXPECT_EQ(file.asFloat32("w"), (std::vector<float>{1.5f, -2.0f, 3.0f}));
    // 14 bytes hold three whole floats; the two bytes left over are ignored rather than refused.
    EXPECT_EQ(file.asFloat32("tail").size(), 3u);
    const auto doubles = file.asFloat32("d");
    ASSERT_EQ(doubles.size(), 3u);
    EXPECT_EQ(doubles[0], 0.1f);
    // 1e300 lies beyond the range of float, so the conversion gives infinity instead of an error.
    EXPECT_TRUE(std::isinf(doubles[1]));
    EXPECT_EQ(doubles[2], -2.5f);
    EXPECT_EQ(file.asInt32("l"), (std::vector<std::int32_t>{1, -1}));
    // The shape is empty, as for a scalar, yet two values come back: the count follows from the 8
    // bytes of the range, not from the shape. scalarInt32 takes the first.
    EXPECT_EQ(file.asInt32("i"), (std::vector<std::int32_t>{7, -8}));
    EXPECT_EQ(file.scalarInt32("i"), 7);
    // Little-endian two's complement: -8 is 0xFFFFFFF8, stored from F8 upwards.
    EXPECT_EQ(file.rawData("i"), (Bytes{7, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(SafetensorsFile::byteSize(SafetensorsFile::DType::bf16), 2);
    EXPECT_EQ(SafetensorsFile::rawValue(SafetensorsFile::DType::boolean), "BOOL");

    EXPECT_EQ(messageOf([&] { file.asFloat32("h"); }), "asFloat32 unsupported for dtype BF16");
    EXPECT_EQ(messageOf([&] { file.asInt32("u"); }), "asInt32 unsupported for dtype U8");
    // A zero-length range is a valid entry; only asking it for a scalar fails.
    EXPECT_EQ(messageOf([&] { file.scalarInt32("none"); }), "tensor none is empty");
    EXPECT_EQ(messageOf([&] { file.rawData("absent"); }), "tensor not found: absent");
    EXPECT_EQ(messageOf([&] { file.tensorInfo("absent"); }), "tensor not found: absent");
    EXPECT_EQ(messageOf([&] { file.asFloat32("absent"); }), "tensor not found: absent");
}

TEST(SafetensorsFileTest, MalformedFilesAreRefused) {
    testsupport::TempDir dir;
    {
        const auto path = dir / "short.safetensors";
        std::ofstream(path, std::ios::binary) << "1234567";
        // The braces matter here and in the cases below. With parentheses, SafetensorsFile(path);
        // would declare a new variable called path and never open the file.
        EXPECT_EQ(messageOf([&] { SafetensorsFile{path}; }), "file smaller than 8 byte header: " + path.string());
    }
    // 8 bytes of length field plus 42 spaces make the 50 in the message.
    EXPECT_EQ(messageOf([&] { SafetensorsFile{writeFile(dir, std::string(42, ' '), {}, 100)}; }),
              "header length 100 exceeds file size 50");
    // 2^63 is the first value that turns negative in a signed 64-bit integer, so the message shows
    // that the length is reported unsigned.
    EXPECT_EQ(messageOf([&] { SafetensorsFile{writeFile(dir, "{}", {}, 0x8000000000000000ull)}; }),
              "header length 9223372036854775808 exceeds file size 10");
    EXPECT_EQ(messageOf([&] { SafetensorsFile{writeFile(dir, "[1, 2]", {})}; }), "header is not a JSON object");
    // An empty header is no JSON at all: the JSON reader's error passes unchanged.
    EXPECT_THROW(SafetensorsFile{writeFile(dir, "", {})}, nlohmann::json::parse_error);
    EXPECT_THROW(SafetensorsFile{dir / "absent.safetensors"}, std::filesystem::filesystem_error);
    const SafetensorsFile onlyMetadata(writeFile(dir, R"({"__metadata__": 5})", {}));
    // The value of __metadata__ is not examined: even a number in place of an object is accepted.
    EXPECT_TRUE(onlyMetadata.tensors().empty());

    // Sixteen bytes are enough for the well-formed range of 0 to 4, so entries using it can fail
    // only for the fault they are named after.
    const Bytes payload(16, 0);
    const std::pair<std::string, const char*> badEntries[] = {
        {R"({"t": {"dtype": "f32", "shape": [1], "data_offsets": [0, 4]}})", "lower-case dtype"},
        {R"({"t": {"dtype": "F32", "data_offsets": [0, 4]}})", "missing shape"},
        {R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [4]}})", "one offset"},
        {R"({"t": {"dtype": "F32", "shape": [1.5], "data_offsets": [0, 4]}})", "fractional dimension"},
        {R"({"t": {}})", "empty entry"},
        {R"({"t": 3})", "not an object"},
        // Ranges that would read outside the file.
        {R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [8, 4]}})", "reversed offsets"},
        {R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [-4, 4]}})", "negative offset"},
        {R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [0, 20]}})", "beyond the file"},
        {R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [0, 18446744073709551615]}})", "huge offset"},
    };
    // The kind of fault is not part of the message, which names just the tensor. The streamed text
    // tells which entry failed.
    for (const auto& [header, why] : badEntries)
        EXPECT_EQ(messageOf([&] { SafetensorsFile{writeFile(dir, header, payload)}; }), "bad entry for tensor t") << why;
    // The last byte of the file is still inside.
    const SafetensorsFile edge(writeFile(dir, R"({"t": {"dtype": "U8", "shape": [16], "data_offsets": [0, 16]}})", payload));
    // The end offset is exclusive, so 16 on a 16-byte payload is allowed, while the 20 above is
    // not.
    EXPECT_EQ(edge.rawData("t").size(), 16u);
}
