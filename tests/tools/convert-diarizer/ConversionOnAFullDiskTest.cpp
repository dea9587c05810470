/*
 * Runs the diarizer conversion under a file size limit that stands in for a full disk, once
 * through the command and once inside the test process, and checks that both report the lack of
 * space. The fixture writes its checkpoints and one earlier model-folder file before a test
 * applies the limit, so the setup itself is never cut short. Each test ends by listing the models
 * folder, which must still hold that earlier file and nothing else.
 */
#include "tests/tools/convert-diarizer/CheckpointWriter.h"
#include "tests/tools/convert-diarizer/SegmentationReference.h"
#include "tests/tools/convert-diarizer/embedding/WespeakerReference.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/tools/convert-whisper/FileSizeLimitedRun.h"
#include "conversion/diarizer/CheckpointFolders.h"
#include "conversion/whisper/WhisperConverter.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace diarizertest;
namespace fs = std::filesystem;

namespace {

// The segmentation model takes about 6 MB: the disk fills while its archive is written.
constexpr std::uintmax_t smallDisk = 1u << 20;

struct DiarizerFullDisk : ::testing::Test {
    void SetUp() override {
        const fs::path segmentation = root / "checkpoints" / "segmentation-3.0";
        writeCheckpoint(segmentation / "pytorch_model.bin", randomSegmentationWeights({}, 4), CheckpointLayout::training,
                        segmentationHyperParameters({}));
        testsupport::writeFile(segmentation / "config.yaml", segmentationConfig({}));
        writeCheckpoint(root / "checkpoints" / "wespeaker-voxceleb-resnet34-LM" / "pytorch_model.bin",
                        wespeakertest::randomCheckpoint(4), CheckpointLayout::training,
                        wespeakertest::publishedHyperParameters());
        fs::create_directories(root / "models");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a test looks at the folder.
        std::ofstream(root / "models" / "earlier.txt") << "kept";
    }
    void expectModelsFolderAsItWas() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "models")) names.push_back(entry.path().filename().string());
        // With a single expected name the order of the directory listing doesn't matter. A
        // half-written archive left behind would add a second name and fail here.
        EXPECT_EQ(names, std::vector<std::string>{"earlier.txt"});
    }
    testsupport::TempDir root;
};

// The archive writer's destructor used to throw while its first failure unwound: SIGABRT.
TEST_F(DiarizerFullDisk, TheCommandFailsNamingTheFullDiskWithoutAborting) {
    const auto run = convertertest::runWithFileSizeLimit(
        {testsupport::toolPath("convert-diarizer"), (root / "checkpoints").string(), (root / "models").string()}, smallDisk);
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find("no space left on the disk"), std::string::npos) << run.errors;
    expectModelsFolderAsItWas();
}

TEST_F(DiarizerFullDisk, TheConversionInTheProcessThrowsAFullDisk) {
    try {
        // The limit is local to the try block, so it is destroyed during unwinding, before the
        // handler and the folder check run.
        testsupport::FileSizeLimit limit(smallDisk);
        diarizerconvert::convertSegmentationFolder(root / "checkpoints" / "segmentation-3.0", root / "models");
        ADD_FAILURE() << "converted onto a full disk";
    } catch (const convertwhisper::OutputError& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
    }
    expectModelsFolderAsItWas();
}

} // namespace
