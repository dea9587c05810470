#include "tests/conversion/whisper/FullDiskCheckpoint.h"
#include "tests/tools/FileSizeLimitedRun.h"

#include "testing/ChildProcess.h"

#include <gtest/gtest.h>

using namespace whispertest;

namespace {

// The archive writer's second failure, thrown from its destructor while the first was thrown, used
// to end the process (SIGABRT) instead of the conversion.
TEST_F(FullDisk, TheCommandFailsNamingTheFullDiskWithoutAborting) {
    const auto run = convertertest::runWithFileSizeLimit(
        {testsupport::toolPath("convert-whisper"), (root / "checkpoint").string(), (root / "models" / "openai_whisper-tiny").string()},
        fullDiskBytes);
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find("no space left on the disk"), std::string::npos) << run.errors;
    expectOutputAsItWas();
}

} // namespace
