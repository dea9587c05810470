// The first-use install with the real converters: both published repositories served by the
// loopback hub in their published layout (random weights under the published names), fetched,
// converted in this process, placed, and run by the diarizer.

#include "tests/tools/convert-diarizer/CheckpointWriter.h"
#include "tests/tools/convert-diarizer/FolderContents.h"
#include "tests/tools/convert-diarizer/SegmentationReference.h"
#include "tests/tools/convert-diarizer/embedding/WespeakerReference.h"
#include "tests/toolkit/diarization/Voices.h"

#include "app/services/speech/DiarizerModelInstaller.h"
#include "tests/support/TempDir.h"
#include "tools/convert-diarizer/CheckpointFolders.h"
#include "tools/fake_repository/FakeRepositoryServer.h"
#include "toolkit/diarization/DiarizerManager.h"
#include "toolkit/diarization/DiarizerModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stop_token>

namespace {

namespace fs = std::filesystem;

// Both published repositories on a loopback hub, in their published layout.
void writeHub(const fs::path& hub, uint64_t seed, const wespeakertest::Tensors& embedding) {
    // The seed drives only the segmentation weights. The embedding tensors are passed in
    // ready-made, so a test can spoil one of them before it is served.
    diarizertest::writeCheckpoint(hub / "pyannote/segmentation-3.0/pytorch_model.bin",
                                  diarizertest::randomSegmentationWeights({}, seed), diarizertest::CheckpointLayout::training,
                                  diarizertest::segmentationHyperParameters({}));
    testsupport::writeFile(hub / "pyannote/segmentation-3.0/config.yaml", diarizertest::segmentationConfig({}));
    diarizertest::writeCheckpoint(hub / "pyannote/wespeaker-voxceleb-resnet34-LM/pytorch_model.bin", embedding,
                                  diarizertest::CheckpointLayout::training, wespeakertest::publishedHyperParameters());
    testsupport::writeFile(hub / "pyannote/wespeaker-voxceleb-resnet34-LM/config.yaml", "model: ResNet34\n");
}

// Connects the installer to the loopback hub and to the real converters. Both tests build these
// options once the server is running.
parlora::DiarizerModelInstaller::Options installOptions(const testsupport::FakeRepositoryServer& server,
                                                        const fs::path& snapshots) {
    parlora::DiarizerModelInstaller::Options options;
    options.hub.endpoint = server.baseURL();
    options.hub.downloadBase = snapshots;
    options.hub.token = "hf_secret";
    // The stop token is left unnamed and isn't passed on, so a stop request doesn't reach the
    // converter through this function.
    options.segmentation = [](const fs::path& checkpoint, const fs::path& output, std::stop_token) {
        diarizerconvert::convertSegmentationFolder(checkpoint, output);
    };
    options.embedding = [](const fs::path& checkpoint, const fs::path& output, std::stop_token) {
        diarizerconvert::convertEmbeddingFolder(checkpoint, output);
    };
    return options;
}

testsupport::FakeRepositoryServer::Options hubOptions(const fs::path& hub) {
    testsupport::FakeRepositoryServer::Options serverOptions;
    serverOptions.root = hub;
    // This is the same token that installOptions gives the client. Change the two together.
    serverOptions.token = "hf_secret";
    // Only the segmentation repository is gated, so one install covers both a gated and an open
    // download.
    serverOptions.gatedRepositories = {"pyannote/segmentation-3.0"};
    return serverOptions;
}

TEST(PublishedCheckpointInstall, BothRepositoriesAreFetchedConvertedPlacedAndRun) {
    testsupport::TempDir temp;
    const fs::path hub = temp / "hub";
    writeHub(hub, 12, wespeakertest::randomCheckpoint(13));
    testsupport::FakeRepositoryServer server(hubOptions(hub));
    ASSERT_TRUE(server.start()) << "the loopback hub did not start";
    const auto options = installOptions(server, temp / "snapshots");
    const fs::path models = temp / "models" / "speaker-diarization";
    // Starts below the expected 1.0, so an install that never reports progress fails the check.
    // Each report overwrites the one before, and only the final value is compared.
    double last = 0;
    parlora::DiarizerModelInstaller(options).install(models, {}, [&last](double fraction) { last = fraction; });
    // Stops the test here if a model is missing, because the steps below load both of them.
    ASSERT_TRUE(parlora::DiarizerModelInstaller::isComplete(models));
    EXPECT_EQ(last, 1.0);

    // The diarizer runs on what was placed: a voice gives one finite 256-value embedding.
    sonexa::DiarizerManager diarizer(sonexa::DiarizerConfig::defaultConfig());
    diarizer.initialize(sonexa::DiarizerModels::load(models / "pyannote_segmentation.mlmodelc",
                                                     models / "wespeaker_v2.mlmodelc"));
    const auto embedding = diarizer.extractEnrollmentEmbedding(testsupport::voice(150, 3));
    // The size has to be asserted before the loop: an empty embedding would pass the loop without
    // a single value being looked at.
    ASSERT_EQ(embedding.size(), 256u);
    for (float value : embedding) ASSERT_TRUE(std::isfinite(value));
}

// Installs twice into the same folder, with the hub's files replaced in between. The second
// install must fail on the embedding checkpoint and leave the models of the first untouched.
TEST(PublishedCheckpointInstall, ARefusedEmbeddingCheckpointLeavesTheModelsFolderAsItWas) {
    testsupport::TempDir temp;
    const fs::path hub = temp / "hub";
    writeHub(hub, 16, wespeakertest::randomCheckpoint(17));
    testsupport::FakeRepositoryServer server(hubOptions(hub));
    ASSERT_TRUE(server.start()) << "the loopback hub did not start";
    // Both installs share these options, and with them the snapshot folder. The second therefore
    // has to pick up the changed files: if it kept to the earlier snapshots it would succeed and
    // reach the failure below.
    const auto options = installOptions(server, temp / "snapshots");
    const fs::path models = temp / "models" / "speaker-diarization";
    // This install has no handler around it, so an exception here fails the test before the
    // baseline is taken.
    parlora::DiarizerModelInstaller(options).install(models);
    const auto before = diarizertest::folderContents(models);

    auto embedding = wespeakertest::randomCheckpoint(18);
    embedding["resnet.layer3.2.conv1.weight"] = torch::zeros({128, 64, 3, 3});
    // Rewrites the files under the running server's root. The segmentation weights are valid but
    // use seed 19 instead of 16, so placing that model alone would show up in the comparison.
    writeHub(hub, 19, embedding);
    try {
        parlora::DiarizerModelInstaller(options).install(models);
        ADD_FAILURE() << "installed";
    } catch (const parlora::ModelInstallError& error) {
        // The quoted tensor name ties the error to the spoiled tensor, so a failed download or
        // some other install error doesn't satisfy the test.
        EXPECT_NE(std::string(error.what()).find("\"resnet.layer3.2.conv1.weight\""), std::string::npos) << error.what();
    }
    const auto after = diarizertest::folderContents(models);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(after == before) << "the models folder changed";
}

} // namespace
