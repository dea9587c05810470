#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "platform/ml/MLError.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/DiarizerManager.h"
#include "toolkit/diarization/DiarizerModels.h"
#include "toolkit/shared/ml/DiarizerError.h"
#include "toolkit/shared/ml/MLModelConfigurationUtils.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

// Runs during static initialization, ahead of the test bodies, so no proxy setting can divert
// requests meant for the local server. The download test asserts the result before it touches the
// network.
const bool kProxiesCleared = testsupport::clearProxyEnvironment();

const fs::path kDiarizerModels = testsupport::testModelsDir() / "diarization";

} // namespace

TEST(DiarizerModelsTest, ConfigurationAndFolders) {
    {
        // The inner block ends this override before the next one begins. With CI set the default
        // leaves out the GPU; with CI unset it is MLComputeUnits::all.
        testsupport::ScopedEnv ci("CI", "");
        EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    }
    testsupport::ScopedEnv noCi("CI", std::nullopt);
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, platform::MLComputeUnits::all);
    EXPECT_EQ(DiarizerModels::requiredModels(),
              (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));

    testsupport::ScopedEnv data("XDG_DATA_HOME", "/data");
    const fs::path defaults = "/data/Sonexa/Models/speaker-diarization";
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), defaults);
    // The folder name is appended unless the given path already ends in it. "/custom/models" gains
    // "/speaker-diarization", while "/custom/speaker-diarization/" must not gain a second one,
    // although its trailing slash makes the last path element empty.
    struct Case {
        std::optional<fs::path> given;
        fs::path folder;
    };
    // The models always live inside the folder the caller names, never beside it.
    for (const Case& c : {Case{std::nullopt, defaults}, Case{"/custom/models", "/custom/models/speaker-diarization"},
                          Case{"/custom/speaker-diarization", "/custom/speaker-diarization"},
                          Case{"/custom/speaker-diarization/", "/custom/speaker-diarization"}})
        EXPECT_EQ(DiarizerModels::repositoryFolder(c.given), c.folder) << c.given.value_or("none");
}

TEST(DiarizerModelsTest, MissingOrCorruptModelsGiveErrors) {
    testsupport::TempDir dir;
    const fs::path segmentation = kDiarizerModels / "pyannote_segmentation.mlmodelc";
    EXPECT_THROW(DiarizerModels::load(dir / "absent.mlmodelc", segmentation), platform::MLError);
    fs::copy(segmentation, dir / "broken.mlmodelc", fs::copy_options::recursive);
    std::ofstream(dir / "broken.mlmodelc" / "weights" / "weight.bin", std::ios::trunc) << "not a model";
    // The damaged model is now the second argument, where the absent one was the first, so a
    // failure in either position has to surface as MLError.
    EXPECT_THROW(DiarizerModels::load(segmentation, dir / "broken.mlmodelc"), platform::MLError);
    std::ofstream(dir / "broken.mlmodelc" / "coremldata.bin", std::ios::trunc) << "{";
    EXPECT_THROW(DiarizerModels::load(dir / "broken.mlmodelc", segmentation), platform::MLError);

    // A segmentation model whose description lacks the frame count cannot embed a clip.
    DiarizerModels swapped = DiarizerModels::load(kDiarizerModels / "wespeaker_v2.mlmodelc", kDiarizerModels / "wespeaker_v2.mlmodelc");
    DiarizerManager manager;
    manager.initialize(swapped);
    // The message is compared as well as the type, which EXPECT_THROW cannot do. Initialization
    // accepts the wrong model, so the mismatch shows up at the first extraction.
    try {
        manager.extractEnrollmentEmbedding(std::vector<float>(16000, 0.1f));
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Cannot determine segmentation frame count from model output shape");
    }
    EXPECT_THROW(manager.runChunkedDiarization(std::vector<float>(16000, 0.1f)), std::exception);
}

TEST(DiarizerModelsTest, DownloadsIntoTheNamedFolderAndLoads) {
    ASSERT_TRUE(kProxiesCleared);
    testsupport::TempDir hub, root;
    // The server's root is the hub folder, so these two levels form the repository path that the
    // downloader requests.
    const fs::path repo = hub / "Tidewell" / "speaker-diarization-coreml";
    fs::create_directories(repo);
    for (const char* model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"})
        fs::copy(kDiarizerModels / model, repo / model, fs::copy_options::recursive);
    testsupport::FakeRepositoryServer::Options options;
    options.root = hub.path();
    testsupport::FakeRepositoryServer server(options);
    if (!server.start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
    // This changes the registry for the whole process, hence the reset at the end of the test.
    ModelRegistry::setBaseURL(server.baseURL());
    testsupport::ScopedEnv noToken("HF_TOKEN", std::nullopt);

    const fs::path given = root / "custom" / "models";
    const DiarizerModels first = DiarizerModels::downloadIfNeeded(given);
    EXPECT_TRUE(fs::exists(given / "speaker-diarization" / "wespeaker_v2.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(root / "custom" / "speaker-diarization"));
    EXPECT_GT(first.compilationDuration, 0.0);
    // Baseline for the two checks below: an unchanged count means no network use, a higher one
    // means files were fetched again.
    const auto firstRequests = server.stats()["requests"].size();

    // Present files are only loaded again; a broken copy is repaired by a fresh download.
    DiarizerModels::downloadIfNeeded(given);
    EXPECT_EQ(server.stats()["requests"].size(), firstRequests);
    std::ofstream(given / "speaker-diarization" / "wespeaker_v2.mlmodelc" / "weights" / "weight.bin", std::ios::trunc)
        << "broken";
    // The path already ends in the repository folder name, so the download lands on the broken
    // copy instead of in a nested folder.
    const DiarizerModels repaired = DiarizerModels::download(given / "speaker-diarization");
    EXPECT_GT(server.stats()["requests"].size(), firstRequests);

    DiarizerManager manager;
    manager.initialize(repaired);
    // Extraction from two seconds of samples shows that the repaired weights run, not merely that
    // the files exist. The embedding has the 256 values SpeakerManager expects.
    EXPECT_EQ(manager.extractEnrollmentEmbedding(std::vector<float>(32000, 0.2f)).size(), 256u);
    ModelRegistry::resetBaseURL();
}
