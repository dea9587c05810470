/*
 * Runs the segmentation conversion under a file size limit and checks that it throws an
 * OutputError and leaves the models folder unchanged.
 */
#include "tests/conversion/diarizer/FullDiskCheckpoints.h"
#include "tests/support/FileSizeLimit.h"
#include "conversion/diarizer/CheckpointFolders.h"
#include "conversion/common/OutputError.h"

#include <gtest/gtest.h>

using namespace diarizertest;

namespace {

TEST_F(DiarizerFullDisk, TheConversionInTheProcessThrowsAFullDisk) {
    try {
        // Lives inside the try block, so it is destroyed before the folder is checked.
        testsupport::FileSizeLimit limit(fullDiskBytes);
        diarizerconvert::convertSegmentationFolder(root / "checkpoints" / "segmentation-3.0", root / "models");
        ADD_FAILURE() << "converted onto a full disk";
    } catch (const convertwhisper::OutputError& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
    }
    expectModelsFolderAsItWas();
}

} // namespace
