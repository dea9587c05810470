// The first-use install with the real converters: both published repositories served by the
// loopback hub in their published layout (random weights under the published names), fetched,
// converted in this process, placed, and run by the diarizer.

#include "tests/conversion/diarizer/CheckpointWriter.h"
#include "tests/conversion/diarizer/FolderContents.h"
#include "tests/conversion/diarizer/SegmentationReference.h"
#include "tests/conversion/diarizer/embedding/WespeakerReference.h"
#include "testing/Voices.h"

#include "app/services/speech/DiarizerModelInstaller.h"
#include "testing/TempDir.h"
#include "conversion/diarizer/CheckpointFolders.h"
#include "tools/fake_repository/FakeRepositoryServer.h"
#include "toolkit/diarization/DiarizerManager.h"
#include "toolkit/diarization/DiarizerModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stop_token>

namespace {

namespace fs = std::filesystem;

// Both published repositories on a loopback hub, and an install of them with the real converters.
class PublishedCheckpointInstall : public ::testing::Test {
protected:
    // ASSERT_TRUE on start() leaves SetUp at once on failure, and gtest then skips the test body,
    // so no install runs against an endpoint that does not exist.
    void SetUp() override {
        testsupport::FakeRepositoryServer::Options serverOptions;
        serverOptions.root = hub_;
        serverOptions.token = "hf_secret";
        // The segmentation repository is the one marked gated, and options_.hub.token below
        // repeats the server's token. Change both strings together.
        serverOptions.gatedRepositories = {"pyannote/segmentation-3.0"};
        server_ = std::make_unique<testsupport::FakeRepositoryServer>(serverOptions);
        ASSERT_TRUE(server_->start()) << "the loopback hub did not start";
        options_.hub.endpoint = server_->baseURL();
        options_.hub.downloadBase = temp_ / "snapshots";
        options_.hub.token = "hf_secret";
        // Adapts the two-argument converter to the installer's three-argument step. The stop token
        // is left unnamed, so a conversion that has begun runs to its end.
        options_.segmentation = [](const fs::path& checkpoint, const fs::path& output, std::stop_token) {
            diarizerconvert::convertSegmentationFolder(checkpoint, output);
        };
        options_.embedding = [](const fs::path& checkpoint, const fs::path& output, std::stop_token) {
            diarizerconvert::convertEmbeddingFolder(checkpoint, output);
        };
    }

    // The repositories' files in their published layout.
    void publish(uint64_t seed, const wespeakertest::Tensors& embedding) {
        // Weights, saved settings and config.yaml are all built from the same default shape,
        // because the converter refuses a configuration that contradicts the checkpoint. A second
        // call writes to the same paths, which is how the refusal test publishes a newer pair of
        // checkpoints.
        diarizertest::writeCheckpoint(hub_ / "pyannote/segmentation-3.0/pytorch_model.bin",
                                      diarizertest::randomSegmentationWeights({}, seed),
                                      diarizertest::CheckpointLayout::training, diarizertest::segmentationHyperParameters({}));
        testsupport::writeFile(hub_ / "pyannote/segmentation-3.0/config.yaml", diarizertest::segmentationConfig({}));
        diarizertest::writeCheckpoint(hub_ / "pyannote/wespeaker-voxceleb-resnet34-LM/pytorch_model.bin", embedding,
                                      diarizertest::CheckpointLayout::training, wespeakertest::publishedHyperParameters());
        testsupport::writeFile(hub_ / "pyannote/wespeaker-voxceleb-resnet34-LM/config.yaml", "model: ResNet34\n");
    }

    // Declared first because hub_ and models_ are initialised from it. Members are destroyed in
    // reverse order, so the server goes before the folder it serves from.
    testsupport::TempDir temp_;
    const fs::path hub_ = temp_ / "hub";
    const fs::path models_ = temp_ / "models" / "speaker-diarization";
    std::unique_ptr<testsupport::FakeRepositoryServer> server_;
    parlora::DiarizerModelInstaller::Options options_;
};

TEST_F(PublishedCheckpointInstall, BothRepositoriesAreFetchedConvertedPlacedAndRun) {
    publish(12, wespeakertest::randomCheckpoint(13));
    // Starts at 0, so an install that reports no progress at all fails the check for 1.0 below.
    double last = 0;
    parlora::DiarizerModelInstaller(options_).install(models_, {}, [&last](const parlora::InstallProgress& progress) { last = progress.fraction; });
    // An assertion rather than an expectation, since loading the two models below needs the placed
    // files.
    ASSERT_TRUE(parlora::DiarizerModelInstaller::isComplete(models_));
    EXPECT_EQ(last, 1.0);

    // The diarizer runs on what was placed: a voice gives one finite 256-value embedding.
    sonexa::DiarizerManager diarizer(sonexa::DiarizerConfig::defaultConfig());
    diarizer.initialize(sonexa::DiarizerModels::load(models_ / "pyannote_segmentation.mlmodelc",
                                                     models_ / "wespeaker_v2.mlmodelc"));
    const auto embedding = diarizer.extractEnrollmentEmbedding(testsupport::voice(150, 3));
    ASSERT_EQ(embedding.size(), 256u);
    for (float value : embedding) ASSERT_TRUE(std::isfinite(value));
}

// Installs a good pair, publishes a pair whose embedding half is refused, and compares the models
// folder before and after the second install.
TEST_F(PublishedCheckpointInstall, ARefusedEmbeddingCheckpointLeavesTheModelsFolderAsItWas) {
    publish(16, wespeakertest::randomCheckpoint(17));
    parlora::DiarizerModelInstaller(options_).install(models_);
    // Taken after a complete install, so the comparison covers real models and not an empty
    // folder.
    const auto before = diarizertest::folderContents(models_);

    // A new segmentation checkpoint that converts, beside an embedding checkpoint with one tensor of
    // the wrong shape.
    auto embedding = wespeakertest::randomCheckpoint(18);
    // Just this tensor is wrong, and the segmentation checkpoint beside it is new and convertible.
    // An installer that placed each model as soon as it was converted would change the folder
    // here, because seed 19 gives other weights than seed 16.
    embedding["resnet.layer3.2.conv1.weight"] = torch::zeros({128, 64, 3, 3});
    publish(19, embedding);
    try {
        parlora::DiarizerModelInstaller(options_).install(models_);
        // ADD_FAILURE does not leave the test, so the folder is still compared after an unexpected
        // success. An exception of another type is not caught and fails the test.
        ADD_FAILURE() << "installed";
    } catch (const parlora::ModelInstallError& error) {
        // The quotes are part of the search, so the message has to give the whole tensor name and
        // not a longer name that contains it.
        EXPECT_NE(std::string(error.what()).find("\"resnet.layer3.2.conv1.weight\""), std::string::npos) << error.what();
    }
    const auto after = diarizertest::folderContents(models_);
    // Checked apart from the contents so that a failure shows the two entry counts, which the
    // plain comparison below does not print.
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(after == before) << "the models folder changed";
}

} // namespace
