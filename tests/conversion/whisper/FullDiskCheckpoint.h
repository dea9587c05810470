#pragma once

// A tiny Whisper checkpoint beside a model folder that must survive a conversion onto a full disk;
// the library's and the command's full-disk tests start from it.

#include "tests/conversion/whisper/WhisperReference.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace whispertest {

// The tiny checkpoint's decoder alone takes 13 MB (its embedding of 51865 tokens); the mel and
// encoder models fit in this, so the disk fills in the middle of the conversion.
constexpr std::uintmax_t fullDiskBytes = 2u << 20;

inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct FullDisk : ::testing::Test {
    void SetUp() override {
        writeCheckpoint(root / "checkpoint", shape, randomWeights(shape, 5));
        std::filesystem::create_directories(root / "models" / "openai_whisper-tiny");
        std::ofstream(root / "models" / "openai_whisper-tiny" / "earlier.txt") << "kept";
    }
    // The model folder already there stays as it was, and nothing is left beside it.
    void expectOutputAsItWas() {
        EXPECT_EQ(namesIn(root / "models"), std::vector<std::string>{"openai_whisper-tiny"});
        EXPECT_EQ(namesIn(root / "models" / "openai_whisper-tiny"), std::vector<std::string>{"earlier.txt"});
    }
    testsupport::TempDir root;
    const TinyShape shape;
};

} // namespace whispertest
