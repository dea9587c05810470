/*
 * Checks how the offline diarizer's models and PLDA parameters are found, decoded and loaded.
 * Small parameter files written to temporary folders drive the psi decoder through valid and
 * broken input. A local repository server then exercises a complete download, and a substitute
 * loader records what is requested and leaves one model out. The server test changes the
 * process-wide base URL, so it has to reset it once loading is done.
 */
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "tests/toolkit/diarization/offline/OfflineModels.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/diarization/offline/OfflineDiarizationError.h"
#include "toolkit/diarization/offline/OfflineDiarizerModels.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

const bool kProxiesCleared = testsupport::clearProxyEnvironment();

// Places the given text unquoted as the value of tensors.psi, so a case can supply an object, an
// array or another JSON type. An existing file is overwritten, and the stream closes before the
// function returns.
void writePsi(const fs::path& file, const std::string& psiJson) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << R"({"tensors": {"other": 1, "psi": )" << psiJson << "}}";
}

// Folds both outcomes into one string, so a table can compare them: "values 2" for two decoded
// numbers, or the error text. JSON syntax errors are of another type and pass through to the
// caller.
std::string describeFailure(const fs::path& folder) {
    try {
        const auto psi = OfflineDiarizerModels::loadPLDAParameters(folder);
        return "values " + std::to_string(psi.size());
    } catch (const OfflineDiarizationError& error) {
        return error.what();
    }
}

} // namespace

TEST(OfflineDiarizerModelsTest, ReadsPsiFromThePldaParameters) {
    struct Case {
        const char* name;
        std::string psi;
        std::string expected;
    };
    // "AAAgQQAAgD8=" holds 10.0f and 1.0f; "AAAgQQAAgA==" 7 bytes; "AAAg" 3 bytes.
    const Case cases[] = {
        {"two floats", R"({"data_base64": "AAAgQQAAgD8="})", "values 2"},
        {"line breaks inside", R"({"data_base64": "AAAg\nQQAA\r\ngD8="})", "values 2"},
        {"seven bytes", R"({"data_base64": "AAAgQQAAgA=="})", "values 1"},
        {"three bytes", R"({"data_base64": "AAAg"})", "Processing failed: PLDA psi tensor is empty"},
        {"psi as an array", R"(["AAAgQQAAgD8="])", "Processing failed: Failed to decode PLDA psi parameters"},
        {"not a string", R"({"data_base64": 5})", "Processing failed: Failed to decode PLDA psi parameters"},
        {"broken Base64", R"({"data_base64": "AAAgQ"})", "Processing failed: Failed to decode PLDA psi parameters"},
        {"no key", R"({"data": "AAAgQQAAgD8="})", "Processing failed: Failed to decode PLDA psi parameters"},
    };
    // Psi is read as 4-byte floats, and leftover bytes are dropped: 8 bytes give two values, 7
    // give 7 / 4 = 1, and 3 give none, which is an error of its own. Line breaks inside the Base64
    // text are ignored, while a wrong JSON type, a missing key or bad Base64 share one decoding
    // message. A new folder per case keeps files from carrying over.
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        writePsi(dir / "plda-parameters.json", c.psi);
        EXPECT_EQ(describeFailure(dir.path()), c.expected) << c.name;
    }
    testsupport::TempDir dir;
    writePsi(dir / "plda-parameters.json", R"({"data_base64": "AAAgQQAAgD8="})");
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAParameters(dir.path()), (std::vector<double>{10.0, 1.0}));
    // The top-level file wins over the repository folder's.
    writePsi(dir / "speaker-diarization" / "plda-parameters.json", R"({"data_base64": "AAAgQQ=="})");
    // Two values identify the top-level file, since the one in the repository folder holds a
    // single value. Once the first is removed, the second is used.
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAParameters(dir.path()).size(), 2u);
    fs::remove(dir / "plda-parameters.json");
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAParameters(dir.path()), (std::vector<double>{10.0}));

    testsupport::TempDir empty;
    EXPECT_EQ(describeFailure(empty.path()), "Processing failed: PLDA parameters file not found in " + empty.path().string());
    // Text that is not complete JSON surfaces as the parser's own exception and is not turned into
    // a diarization error, which is why describeFailure is not used here.
    std::ofstream(empty / "plda-parameters.json") << "{";
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAParameters(empty.path()), nlohmann::json::exception);
}

TEST(OfflineDiarizerModelsTest, DownloadsTheOfflineVariantAndLoadsIt) {
    ASSERT_TRUE(kProxiesCleared);
    testsupport::TempDir hub, root;
    // The files are staged before the server starts, and the base URL is set after it, when the
    // address is known. The server has to stay alive until load returns.
    testsupport::stageOfflineRepository(hub.path());
    testsupport::FakeRepositoryServer::Options options;
    options.root = hub.path();
    testsupport::FakeRepositoryServer server(options);
    if (!server.start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
    ModelRegistry::setBaseURL(server.baseURL());
    testsupport::ScopedEnv noToken("HF_TOKEN", std::nullopt);
    testsupport::ScopedLogSink log;

    const OfflineDiarizerModels models = OfflineDiarizerModels::load(root.path());
    // Reset before the checks, so a failing one cannot leave later tests with this server's
    // address; the loaded models no longer need it.
    ModelRegistry::resetBaseURL();
    EXPECT_TRUE(fs::exists(root / "speaker-diarization" / "FBank.mlmodelc" / "coremldata.bin"));
    EXPECT_EQ(models.pldaPsi, std::vector<double>(128, 10.0));
    // FBank is held to the CPU while segmentation may use all compute units; both settings come
    // out of the same load call.
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, platform::MLComputeUnits::all);
    EXPECT_EQ(models.pldaRhoModel->modelURL().filename(), "PldaRho.mlmodelc");
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_TRUE(log->contains("Loading offline diarization models from " + root.path().string()));
    EXPECT_TRUE(log->contains("computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)"));
}

TEST(OfflineDiarizerModelsTest, AModelMissingFromTheLoadIsNamed) {
    testsupport::TempDir dir;
    // Supplies valid PLDA parameters, so the missing model is the one thing that can make the load
    // fail.
    fs::copy(testsupport::kOfflineModels / "plda-parameters.json", dir / "plda-parameters.json");
    std::vector<std::vector<std::string>> asked;
    // Stands in for the download, so no server is needed, and records the names of each request
    // for the order check at the end.
    const auto loader = [&](Repo repo, const std::vector<std::string>& names, const fs::path&,
                            platform::MLComputeUnits units, const std::optional<std::string>& variant,
                            const DownloadUtils::ProgressHandler&) {
        EXPECT_EQ(repo, Repo::diarizer);
        EXPECT_EQ(variant, "offline");
        // Models are requested in two groups by compute unit: three together for all units, then
        // FBank alone for the CPU. The number of names therefore tells which setting to expect.
        EXPECT_EQ(units, names.size() == 1 ? platform::MLComputeUnits::cpuOnly : platform::MLComputeUnits::all);
        asked.push_back(names);
        std::map<std::string, std::shared_ptr<platform::MLModel>> loaded;
        // FBank is left out of the returned map without an error, so load itself has to notice the
        // gap. The others are found by the name up to the dot, "Embedding.mlmodelc" becoming
        // "Embedding".
        for (const auto& name : names)
            if (name != "FBank.mlmodelc") loaded[name] = testsupport::offlineModel(name.substr(0, name.find('.')));
        return loaded;
    };
    try {
        OfflineDiarizerModels::load(dir.path(), {}, loader);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::modelNotLoaded);
        // The message carries the model's name without its file extension.
        EXPECT_STREQ(error.what(), "Model not loaded: FBank");
    }
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{
                         {"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}, {"FBank.mlmodelc"}}));
}
