/*
 * Makes the Whisper conversion run out of room and checks that the failure arrives as an
 * OutputError with the code no_space_on_device, and that the folders concerned are left as they
 * were. Two tests start from the FullDisk fixture: one lets writing begin under a file-size limit,
 * the other converts onto a 4 MB disk and is refused up front. The ConversionSpace tests call
 * requireFreeSpace and writeFailure directly and need no checkpoint.
 */
#include "tests/conversion/whisper/FullDiskCheckpoint.h"
#include "tests/support/FileSizeLimit.h"
#include "conversion/common/ModelFileWriter.h"
#include "conversion/whisper/WhisperConverter.h"

#include "testing/TempDir.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"

#include <gtest/gtest.h>

using convertwhisper::OutputError;
using convertwhisper::WhisperConverter;
using namespace whispertest;
namespace fs = std::filesystem;

namespace {

// What the program's own install runs: the failure reaches the caller as a full disk.
TEST_F(FullDisk, TheConversionInTheProcessThrowsAFullDisk) {
    try {
        // Scoped to the try block, so unwinding destroys the limit before the checks below run.
        testsupport::FileSizeLimit limit(fullDiskBytes);
        WhisperConverter::convert(root / "checkpoint", root / "models" / "openai_whisper-tiny");
        ADD_FAILURE() << "converted onto a full disk";
    } catch (const OutputError& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
        EXPECT_NE(std::string(error.what()).find("TextDecoder.mlmodelc"), std::string::npos) << error.what();
    }
    expectOutputAsItWas();
}

// A disk with room for the checkpoint's tokenizer but not for its 13 MB decoder: refused before the
// first model is written, not after the others were converted.
TEST_F(FullDisk, ADiskWithoutRoomForTheModelsIsRefusedBeforeConverting) {
    const fs::path disk = root / "disk";
    testsupport::SmallDisk small(disk, 4u << 20);
    if (!small.available()) SKIP_UNLESS_CI(small.reason());
    std::vector<double> progress;
    WhisperConverter::Options options;
    options.progress = [&](double fraction) { progress.push_back(fraction); };
    try {
        WhisperConverter::convert(root / "checkpoint", disk / "openai_whisper-tiny", options);
        ADD_FAILURE() << "converted onto a disk too small";
    } catch (const OutputError& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
        // The searched text ends in the first digit of the amount: it ties the message to a size
        // like the decoder's 13 MB without pinning the exact figure.
        EXPECT_NE(std::string(error.what()).find("the converted model needs 1"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(progress.empty()) << "no tensor was read";
    EXPECT_TRUE(fs::is_empty(disk));
}

TEST(ConversionSpace, TooLittleFreeSpaceIsRefusedAsAFullDiskBeforeWriting) {
    testsupport::TempDir folder;
    const std::uintmax_t available = fs::space(folder.path()).available;
    EXPECT_NO_THROW(convertwhisper::requireFreeSpace(folder.path(), 1, "a model"));
    try {
        // The terabyte on top keeps the request too large even if other programs free some space
        // between the two measurements.
        convertwhisper::requireFreeSpace(folder.path(), available + (std::uintmax_t{1} << 40), "the converted model");
        ADD_FAILURE() << "a terabyte more than is free was granted";
    } catch (const OutputError& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device);
        EXPECT_NE(std::string(error.what()).find("the converted model needs"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(ConversionSpace, EveryWayADiskRunsOutIsAFullDisk) {
    // EDQUOT is a quota used up and EFBIG a file grown past its allowed size, as under a process's
    // file-size limit; both must read like ENOSPC. EACCES and EIO must not, since freeing space
    // would not cure them.
    struct Case {
        int number;
        bool full;
    } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EFBIG, true}, {EACCES, false}, {EIO, false}};
    for (const auto& testCase : cases) {
        const auto code = convertwhisper::writeFailure({testCase.number, std::generic_category()});
        EXPECT_EQ(code == std::errc::no_space_on_device, testCase.full) << testCase.number;
    }
}

} // namespace
