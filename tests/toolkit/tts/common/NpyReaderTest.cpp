/*
 * Builds .npy files in memory and checks what NpyReader makes of them: shape, source type and
 * values converted to float, or a MagpieError with an exact reason. npy() wraps a header
 * dictionary and a payload into file bytes, payloadOf() turns numbers into that payload, and
 * reasonOf() reduces a parse to its failure text. The last test reads files from disk that NumPy
 * itself has written, as a check that does not depend on these helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/SkipUnlessCI.h"
#include "testing/TempDir.h"
#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/common/NpyReader.h"

using namespace sonexa;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A version 1 file: magic, version, header padded with spaces and ended by a line break, payload.
Bytes npy(const std::string& dictionary, const Bytes& payload, std::uint8_t major = 1, std::uint8_t minor = 0) {
    Bytes bytes{0x93, 'N', 'U', 'M', 'P', 'Y', major, minor};
    std::string header = dictionary;
    // Bytes before the header: 6 of magic, 2 of version, then a length field of 2 bytes in version
    // 1 and 4 in the later ones. With the 59 characters of float32Header, version 1 gets 58 spaces
    // and a line break, so the header is 118 bytes long and the payload starts at 128.
    const std::size_t prefix = major == 1 ? 10 : 12;
    while ((prefix + header.size() + 1) % 64 != 0) header.push_back(' ');
    header.push_back('\n');
    // The length is written low byte first and counts the padding and the line break, so it can
    // only be taken after both are added. For 118 the two bytes are 0x76 and 0x00.
    for (int i = 0; i < (major == 1 ? 2 : 4); ++i) bytes.push_back(static_cast<std::uint8_t>((header.size() >> (8 * i)) & 0xFF));
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Copies the values in the machine's own byte order, which matches the '<' types in the headers on
// a little-endian machine only.
template <typename T>
Bytes payloadOf(const std::vector<T>& values) {
    Bytes bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Returns the reason of the failure, or "no error" when the parse succeeds, so that both outcomes
// can be compared as text. On the way it checks the parts that all parse failures share: the kind,
// the path and the way the message is put together.
std::string reasonOf(const Bytes& bytes, const std::string& name = "voice.npy") {
    try {
        NpyReader::parse(bytes, name);
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.kind(), MagpieError::Kind::invalidNpyFile);
        EXPECT_EQ(error.path(), name);
        EXPECT_EQ(std::string(error.what()), "Invalid .npy file at " + name + ": " + error.reason());
        return error.reason();
    }
    return "no error";
}

// Six values of 4 bytes, so a payload that fits has 24 bytes.
const std::string float32Header = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }";

} // namespace

TEST(NpyReaderTest, ReadsSinglePrecisionFloats) {
    const std::vector<float> values{1.5f, -2.0f, 0.0f, 3.25f, 1e-3f, -7.0f};
    const auto array = NpyReader::parse(npy(float32Header, payloadOf(values)), "a.npy");
    EXPECT_EQ(array.shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(array.dtype, NpyReader::DType::float32);
    EXPECT_EQ(array.data, values);
    EXPECT_EQ(array.count(), 6u);
    // Versions 2 and 3 have a 4-byte header length.
    EXPECT_EQ(NpyReader::parse(npy(float32Header, payloadOf(values), 3, 0), "a.npy").data, values);
}

TEST(NpyReaderTest, WidensHalvesAndConvertsIntegers) {
    // In order: 1, -2, infinity, the smallest subnormal (2 to the power -24), negative zero and a
    // NaN.
    const std::vector<std::uint16_t> halves{0x3C00, 0xC000, 0x7C00, 0x0001, 0x8000, 0x7E00};
    const auto array = NpyReader::parse(npy("{'descr': '|f2', 'fortran_order': False, 'shape': (6,), }", payloadOf(halves)), "h");
    EXPECT_EQ(array.dtype, NpyReader::DType::float16);
    EXPECT_EQ(array.data[0], 1.0f);
    EXPECT_EQ(array.data[1], -2.0f);
    EXPECT_EQ(array.data[2], std::numeric_limits<float>::infinity());
    EXPECT_EQ(array.data[3], std::ldexp(1.0f, -24));
    EXPECT_EQ(array.data[4], 0.0f);
    // Negative zero equals 0.0f in the comparison above, so its sign needs a check of its own.
    EXPECT_TRUE(std::signbit(array.data[4]));
    EXPECT_TRUE(std::isnan(array.data[5]));
    // Every half survives the widening exactly.
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        _Float16 half;
        // The loop counts in 32 bits because a 16-bit counter would wrap from 0xFFFF to 0 and
        // never end.
        const auto value = static_cast<std::uint16_t>(bits);
        std::memcpy(&half, &value, 2);
        const float widened = NpyReader::halfToFloat(value);
        // A NaN is unequal even to itself, so these patterns can only be checked for being NaN.
        if (std::isnan(static_cast<float>(half))) {
            ASSERT_TRUE(std::isnan(widened)) << bits;
        } else {
            ASSERT_EQ(widened, static_cast<float>(half)) << bits;
        }
    }

    // The first value, 16777217, needs 25 bits and a float holds 24, so it comes out as 16777216.
    const std::vector<std::int32_t> integers{(1 << 24) + 1, -5, 7};
    const auto ints = NpyReader::parse(npy("{'descr': '<i4', 'fortran_order': False, 'shape': (3,), }", payloadOf(integers)), "i");
    EXPECT_EQ(ints.dtype, NpyReader::DType::int32);
    EXPECT_EQ(ints.data, (std::vector<float>{16777216.0f, -5.0f, 7.0f}));
}

TEST(NpyReaderTest, EveryFailureHasItsReason) {
    const Bytes payload(24, 0);
    Bytes badMagic = npy(float32Header, payload);
    badMagic[5] = 0x5A;
    // Eleven bytes: magic and version are complete, but version 2 needs four length bytes and only
    // three follow.
    Bytes truncated{0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 1, 0, 0};
    Bytes headerTooLong = npy(float32Header, payload);
    // Bytes 8 and 9 are the header length. They now say 0x7FFF, or 32767, in a file of 152 bytes.
    headerTooLong[8] = 0xFF;
    headerTooLong[9] = 0x7F;
    Bytes nonAscii = npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), '\xC3\xA9': 1}", payload);
    // Each row breaks one thing and leaves the rest valid where it can, so that no other check
    // answers first. The '<f8' row, for example, has the shape (3,) because three 8-byte values
    // fill the 24 bytes exactly, which leaves the type as the only reason to refuse. The last two
    // rows show that a payload may be neither longer nor shorter than the shape asks for.
    const std::pair<Bytes, std::string> cases[] = {
        {Bytes(9, 0x93), "file too small"},
        {badMagic, "bad magic byte 5"},
        {truncated, "truncated v2 header"},
        {npy(float32Header, payload, 4, 0), "unsupported NPY version 4.0"},
        {headerTooLong, "header out of range"},
        {nonAscii, "non-ASCII header"},
        {npy("{'fortran_order': False, 'shape': (2, 3), }", payload), "missing header key 'descr'"},
        {npy("{'descr': ", payload), "missing value for 'descr'"},
        {npy("{'descr': '<f4", payload), "unterminated value for 'descr'"},
        {npy("{'descr': '<f4', 'shape': (2, 3), }", payload), "missing header key 'fortran_order'"},
        {npy("{'descr': '<f4', 'fortran_order': 0, 'shape': (2, 3), }", payload), "missing bool value for 'fortran_order'"},
        {npy("{'descr': '<f4', 'fortran_order': False, }", payload), "missing 'shape' key"},
        {npy("{'descr': '<f4', 'fortran_order': False, 'shape': 6, }", payload), "missing '(' in shape"},
        {npy("{'descr': '<f4', 'fortran_order': False, 'shape': (6, }", payload), "missing ')' in shape"},
        {npy("{'descr': '<f4', 'fortran_order': False, 'shape': (), }", payload), "could not parse shape ''"},
        {npy("{'descr': '<f4', 'fortran_order': False, 'shape': (a, b), }", payload), "could not parse shape 'a, b'"},
        {npy("{'descr': '>f4', 'fortran_order': False, 'shape': (2, 3), }", payload), "unsupported dtype '>f4'"},
        {npy("{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }", payload), "unsupported dtype '<f8'"},
        {npy("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }", payload), "Fortran-order arrays are not supported"},
        {npy(float32Header, Bytes(28, 0)), "payload size mismatch (expected 24, file has 28)"},
        {npy(float32Header, Bytes(20, 0)), "payload size mismatch (expected 24, file has 20)"},
    };
    for (const auto& [bytes, reason] : cases) EXPECT_EQ(reasonOf(bytes), reason);
}

TEST(NpyReaderTest, OddShapesAreReadOrRefusedSafely) {
    // A piece that is no number is skipped: (2, x, 3) is [2, 3].
    const auto array = NpyReader::parse(npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, x, 3), }", Bytes(24, 0)), "s");
    EXPECT_EQ(array.shape, (std::vector<std::int64_t>{2, 3}));
    // Sizes beyond any memory, or negative ones, never reach an allocation.
    EXPECT_EQ(reasonOf(npy("{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387904, 8), }", Bytes(8, 0))),
              "payload size mismatch (shape [4611686018427387904, 8] has no representable size, file has 8)");
    // The product of -2 and -3 is 6, which would fit the 24 bytes exactly, so the sign of each
    // dimension has to be checked and not just the total. In the case above, 2 to the power 62
    // times 8 would wrap to 0 in 64 bits.
    EXPECT_EQ(reasonOf(npy("{'descr': '<f4', 'fortran_order': False, 'shape': (-2, -3), }", Bytes(24, 0))),
              "payload size mismatch (shape [-2, -3] has no representable size, file has 24)");
    // A zero dimension is valid and needs an empty payload.
    EXPECT_EQ(reasonOf(npy("{'descr': '<f4', 'fortran_order': False, 'shape': (0, 5), }", {})), "no error");
}

TEST(NpyReaderTest, CheckShapeNamesBothShapes) {
    const auto array = NpyReader::parse(npy("{'descr': '<f4', 'fortran_order': False, 'shape': (1, 256), }", Bytes(1024, 0)), "x");
    EXPECT_NO_THROW(array.checkShape({1, 256}, "emb.npy"));
    try {
        // The error carries the name given to checkShape(), not the "x" that was passed to
        // parse().
        array.checkShape({1, 192}, "emb.npy");
        ADD_FAILURE() << "no error";
    } catch (const MagpieError& error) {
        EXPECT_EQ(error.path(), "emb.npy");
        EXPECT_EQ(error.reason(), "expected shape [1, 192], got [1, 256]");
    }
}

TEST(NpyReaderTest, ReadsFilesThatNumPyWrote) {
    // The exit status is nonzero both when the interpreter is absent and when the import fails.
    if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
        SKIP_UNLESS_CI("/usr/bin/python3 with numpy is not installed");
    testsupport::TempDir dir;
    // The values sit at the limits of each type: eighths are exact in a float, 65504 is the
    // largest finite half, and 16777217 is the first whole number a float cannot hold. np.zeros
    // makes 8-byte floats by default, which gives the refused file.
    const std::string script = "import numpy as np\n"
                               "np.save('" + (dir / "f32.npy").string() + "', np.arange(12, dtype='<f4').reshape(3, 4) / 8)\n"
                               "np.save('" + (dir / "f16.npy").string() + "', np.array([1, -2, 0.5, 65504], dtype='<f2'))\n"
                               "np.save('" + (dir / "i32.npy").string() + "', np.array([[16777217, -3]], dtype='<i4'))\n"
                               "np.save('" + (dir / "f64.npy").string() + "', np.zeros(2))\n";
    testsupport::writeFile(dir / "write.py", script);
    // An ASSERT, since without the files the reads below would only throw.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + (dir / "write.py").string()).c_str()), 0);

    const auto f32 = NpyReader::read(dir / "f32.npy");
    EXPECT_EQ(f32.shape, (std::vector<std::int64_t>{3, 4}));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(f32.data[i], static_cast<float>(i) / 8.0f);
    EXPECT_EQ(NpyReader::read(dir / "f16.npy").data, (std::vector<float>{1.0f, -2.0f, 0.5f, 65504.0f}));
    const auto i32 = NpyReader::read(dir / "i32.npy");
    EXPECT_EQ(i32.shape, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(i32.data, (std::vector<float>{16777216.0f, -3.0f}));
    try {
        NpyReader::read(dir / "f64.npy");
        ADD_FAILURE() << "no error";
    } catch (const MagpieError& error) {
        // read() reports the bare file name, not the whole path.
        EXPECT_EQ(error.path(), "f64.npy");
        EXPECT_EQ(error.reason(), "unsupported dtype '<f8'");
    }
    // A file that cannot be found is a filesystem error, not a MagpieError, so callers have two
    // types to handle.
    EXPECT_THROW(NpyReader::read(dir / "absent.npy"), std::filesystem::filesystem_error);
}
