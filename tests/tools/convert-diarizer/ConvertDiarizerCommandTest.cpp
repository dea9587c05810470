/*
 * Starts the convert-diarizer program on checkpoints of random weights and checks its exit code,
 * its messages and the model folder it leaves behind. A test writes a checkpoint folder, runs the
 * command, then loads the models or compares the folder with what it held before the failing run.
 * The expected exit codes are 0 for a conversion, 1 for one that failed and 2 for unusable
 * arguments.
 */
#include "tests/conversion/diarizer/CheckpointWriter.h"
#include "tests/conversion/diarizer/FolderContents.h"
#include "tests/conversion/diarizer/FullDiskCheckpoints.h"
#include "tests/conversion/diarizer/SegmentationReference.h"
#include "tests/conversion/diarizer/embedding/WespeakerReference.h"
#include "tests/tools/FileSizeLimitedRun.h"

#include "platform/ml/MLModel.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

using namespace diarizertest;
namespace fs = std::filesystem;

namespace {

struct CommandResult {
    // Stays -1 when the pipe can't be opened or the shell doesn't exit normally, so neither case
    // passes for one of the command's own codes.
    int exitCode = -1;
    std::string output; // standard output and standard error together
};

std::string quoted(const std::string& text) {
    std::string result = "'";
    // Inside single quotes the shell takes every character literally except the quote itself. That
    // one closes the string, adds an escaped quote and opens the string again: it's becomes
    // 'it'\''s'.
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

CommandResult runCommand(const std::vector<std::string>& arguments) {
    std::string command = quoted((testsupport::binaryDir() / "tools" / "convert-diarizer" / "convert-diarizer").string());
    for (const auto& argument : arguments) command += " " + quoted(argument);
    // popen reads standard output only, so the error stream is joined to it. The redirection comes
    // after the quoted arguments and must stay unquoted for the shell to act on it.
    command += " 2>&1";
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    // Output is appended by byte count, so it needs no terminator and may contain zero bytes.
    // Reading until fread returns 0 also keeps the child from blocking on a full pipe.
    char buffer[4096];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, count);
    // pclose waits for the child and returns a wait status, not an exit code, so it has to be
    // unpacked below.
    const int status = pclose(pipe);
    // When the shell outlives a program killed by a signal, it exits with 128 plus the signal
    // number, such as 134 for SIGABRT. A crash is therefore not mistaken for the expected 1 or 2.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A checkpoint folder as a download of the published repositories leaves it.
void writeCheckpoints(const fs::path& root, const Tensors& weights,
                      const wespeakertest::Tensors& embedding = wespeakertest::randomCheckpoint(3)) {
    // The paths under the root are fixed, so a second call with the same root replaces the
    // checkpoints of the first. The refused-embedding test relies on this.
    const fs::path segmentation = root / "pyannote" / "segmentation-3.0";
    writeCheckpoint(segmentation / "pytorch_model.bin", weights, CheckpointLayout::training,
                    segmentationHyperParameters({}));
    testsupport::writeFile(segmentation / "config.yaml", segmentationConfig({}));
    writeCheckpoint(root / "pyannote" / "wespeaker-voxceleb-resnet34-LM" / "pytorch_model.bin", embedding,
                    CheckpointLayout::training, wespeakertest::publishedHyperParameters());
}

TEST(ConvertDiarizerCommand, WritesBothModelsFromACheckpointFolder) {
    testsupport::TempDir folder;
    const Tensors weights = randomSegmentationWeights({}, 8);
    writeCheckpoints(folder / "checkpoints", weights);
    const auto result = runCommand({(folder / "checkpoints").string(), (folder / "models").string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("pyannote_segmentation.mlmodelc"), std::string::npos) << result.output;
    const auto model = platform::MLModel::load(folder / "models" / "pyannote_segmentation.mlmodelc");
    // Looking up the output by name shows that the placed folder is a loadable model with the
    // expected interface, not merely that it exists.
    EXPECT_EQ(model->modelDescription().outputDescriptionsByName.count("segments"), 1u);
    const auto embedding = platform::MLModel::load(folder / "models" / "wespeaker_v2.mlmodelc");
    EXPECT_EQ(embedding->modelDescription().outputDescriptionsByName.count("embedding"), 1u);
}

// The first run must succeed so that there is a placed model to protect. The second run then reads
// a segmentation checkpoint cut off in the middle of one tensor.
TEST(ConvertDiarizerCommand, ADamagedCheckpointFailsNamingTheTensorAndKeepsTheModelsInPlace) {
    testsupport::TempDir folder;
    const Tensors weights = randomSegmentationWeights({}, 9);
    writeCheckpoints(folder / "checkpoints", weights);
    ASSERT_EQ(runCommand({(folder / "checkpoints").string(), (folder / "models").string()}).exitCode, 0);
    const fs::path placed = folder / "models" / "pyannote_segmentation.mlmodelc" / "weights" / "weight.bin";
    const std::string before = testsupport::readFile(placed);

    const fs::path file = folder / "checkpoints" / "pyannote" / "segmentation-3.0" / "pytorch_model.bin";
    // The new weights come from another seed, so a replaced model would differ from the bytes read
    // before. The record is looked up through the earlier weights, which works because both sets
    // have the same tensors.
    const auto spans = writeCheckpoint(file, randomSegmentationWeights({}, 10));
    const std::string bytes = testsupport::readFile(file);
    // Keeps the file up to 100 bytes into the tensor's record: with an offset of 5000, the first
    // 5100 bytes would remain.
    testsupport::writeFile(file, bytes.substr(0, spans.at(recordOf(weights, "linear.1.weight")).offset + 100));

    const auto result = runCommand({(folder / "checkpoints").string(), (folder / "models").string()});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("\"linear.1.weight\""), std::string::npos) << result.output;
    EXPECT_EQ(testsupport::readFile(placed), before);
}

TEST(ConvertDiarizerCommand, ARefusedEmbeddingCheckpointLeavesTheModelFolderAsItWas) {
    testsupport::TempDir folder;
    writeCheckpoints(folder / "checkpoints", randomSegmentationWeights({}, 14));
    ASSERT_EQ(runCommand({(folder / "checkpoints").string(), (folder / "models").string()}).exitCode, 0);
    const auto before = folderContents(folder / "models");

    // A new segmentation checkpoint that converts, beside an embedding checkpoint with one tensor of
    // the wrong shape.
    auto embedding = wespeakertest::randomCheckpoint(4);
    // The tensor keeps its name and only its shape is wrong, so the converter has to compare
    // shapes to refuse it. Finding the key is not enough.
    embedding["resnet.layer3.2.conv1.weight"] = torch::zeros({128, 64, 3, 3});
    writeCheckpoints(folder / "checkpoints", randomSegmentationWeights({}, 15), embedding);
    const auto result = runCommand({(folder / "checkpoints").string(), (folder / "models").string()});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("\"resnet.layer3.2.conv1.weight\""), std::string::npos) << result.output;
    // The segmentation half converts by itself, but nothing may be reported as written when the
    // other half is refused.
    EXPECT_EQ(result.output.find("Wrote"), std::string::npos) << result.output;
    const auto after = folderContents(folder / "models");
    // The sizes are compared first because the equality check below can't say whether a file was
    // added, lost or altered.
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(after == before) << "the model folder changed";
}

TEST(ConvertDiarizerCommand, WrongArgumentsShowTheUsage) {
    testsupport::TempDir folder;
    // The cases are no argument, one argument, and two arguments whose input folder exists but
    // holds no checkpoints. The last also has to end in the usage text and not in a conversion
    // error.
    for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{folder.path().string()},
                                  std::vector<std::string>{folder.path().string(), (folder / "models").string()}}) {
        const auto result = runCommand(arguments);
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_NE(result.output.find("usage: convert-diarizer"), std::string::npos) << result.output;
    }
    EXPECT_FALSE(fs::exists(folder / "models"));
}

// The archive writer's destructor used to throw while its first failure unwound: SIGABRT.
TEST_F(DiarizerFullDisk, TheCommandFailsNamingTheFullDiskWithoutAborting) {
    const auto run = convertertest::runWithFileSizeLimit(
        {testsupport::toolPath("convert-diarizer"), (root / "checkpoints").string(), (root / "models").string()},
        fullDiskBytes);
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find("no space left on the disk"), std::string::npos) << run.errors;
    expectModelsFolderAsItWas();
}

} // namespace
