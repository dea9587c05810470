/*
 * Checks a WAV file by loading it whole and walking its chunks from the RIFF header to "data",
 * turning the first mismatch into a gtest failure that names the file.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// Reads the RIFF header and says whether the sizes in it match the file: what a cut-off recording
// gets wrong.
inline ::testing::AssertionResult isCompleteWav(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return ::testing::AssertionFailure() << file << " missing";
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    const auto u32 = [&](std::size_t at) {
        // Through uint8_t first, as a plain char of 0x80 or more may be negative and would fill
        // the upper bits.
        return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
    };
    if (bytes.size() < 44 || std::string(bytes.data(), 4) != "RIFF" || std::string(bytes.data() + 8, 4) != "WAVE")
        return ::testing::AssertionFailure() << file << " has no RIFF/WAVE header";
    // The RIFF size leaves out its own 8 bytes: a 32044-byte file must say 32036.
    if (u32(4) != bytes.size() - 8) return ::testing::AssertionFailure() << file << " RIFF size " << u32(4) << " for " << bytes.size();
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::uint32_t size = u32(at + 4);
        if (std::string(bytes.data() + at, 4) == "data") {
            // The samples must end the file: with the chunk at 36 and 32000 bytes of data, 36 + 8
            // + 32000 = 32044.
            if (at + 8 + size != bytes.size()) return ::testing::AssertionFailure() << file << " data size " << size;
            if (size == 0) return ::testing::AssertionFailure() << file << " holds no audio";
            return ::testing::AssertionSuccess();
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte it doesn't count.
        at += 8 + size + (size & 1);
    }
    return ::testing::AssertionFailure() << file << " has no data chunk";
}

} // namespace testsupport
