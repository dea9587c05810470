#pragma once

// Both published checkpoints beside a models folder that must survive a conversion onto a full disk;
// the library's and the command's full-disk tests start from it.

#include "tests/conversion/diarizer/CheckpointWriter.h"
#include "tests/conversion/diarizer/SegmentationReference.h"
#include "tests/conversion/diarizer/embedding/WespeakerReference.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace diarizertest {

// The segmentation model takes about 6 MB: the disk fills while its archive is written.
constexpr std::uintmax_t fullDiskBytes = 1u << 20;

struct DiarizerFullDisk : ::testing::Test {
    void SetUp() override {
        const std::filesystem::path segmentation = root / "checkpoints" / "segmentation-3.0";
        writeCheckpoint(segmentation / "pytorch_model.bin", randomSegmentationWeights({}, 4), CheckpointLayout::training,
                        segmentationHyperParameters({}));
        testsupport::writeFile(segmentation / "config.yaml", segmentationConfig({}));
        writeCheckpoint(root / "checkpoints" / "wespeaker-voxceleb-resnet34-LM" / "pytorch_model.bin",
                        wespeakertest::randomCheckpoint(4), CheckpointLayout::training,
                        wespeakertest::publishedHyperParameters());
        std::filesystem::create_directories(root / "models");
        std::ofstream(root / "models" / "earlier.txt") << "kept";
    }
    void expectModelsFolderAsItWas() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root / "models"))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"earlier.txt"});
    }
    testsupport::TempDir root;
};

} // namespace diarizertest
