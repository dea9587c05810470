/*
 * Checks how a model's name, version and variant become a search pattern and a folder, how a
 * pattern is tested against the disk, and how the downloader finds a model in a given folder, in
 * the cache or in the repository. The fixture tests use a fake repository server and a temporary
 * cache, so request counts tell a cache hit from a transfer. Steps within a test build on each
 * other: files fetched early are the cache of later steps.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "FakeRepositoryFixture.h"
#include "engine/support/ModelDownloader.h"

using namespace vantor;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(ModelInfoTest, TextsPatternsAndFolders) {
    // A missing version or variant becomes "*" in the pattern, which keeps its depth, but is
    // simply left out of the description.
    ModelInfo bare{std::nullopt, std::nullopt, "openai_whisper-base", platform::MLComputeUnits::cpuAndNeuralEngine};
    EXPECT_EQ(bare.searchPattern(), "openai_whisper-base/*/*/*");
    EXPECT_EQ(bare.description(), "openai_whisper-base");
    EXPECT_EQ(bare.debugDescription(),
              "ModelInfo(name: openai_whisper-base, version: nil, variant: nil, computeUnit: cpuAndNeuralEngine)");

    ModelInfo full{"v2", "fp16", "whisper", platform::MLComputeUnits::cpuOnly};
    EXPECT_EQ(full.searchPattern(), "whisper/v2/fp16/*");
    EXPECT_EQ(full.description(), "whisper/v2/fp16");
    EXPECT_EQ(full.debugDescription(), "ModelInfo(name: whisper, version: v2, variant: fp16, computeUnit: cpuOnly)");
    ModelInfo odd{std::nullopt, std::nullopt, "m", static_cast<platform::MLComputeUnits>(7)};
    EXPECT_EQ(odd.debugDescription(), "ModelInfo(name: m, version: nil, variant: nil, computeUnit: unknown)");

    // The two results differ in depth: the folder leaves the missing version out
    // (/base/whisper/fp16), while the pattern holds its place with "*".
    ModelInfo variantOnly{std::nullopt, "fp16", "whisper", platform::MLComputeUnits::all};
    EXPECT_EQ(variantOnly.folderURL("/base"), fs::path("/base/whisper/fp16"));
    EXPECT_EQ(variantOnly.searchPattern(), "whisper/*/fp16/*");
    EXPECT_EQ(full.folderURL("/base"), fs::path("/base/whisper/v2/fp16"));

    struct Case {
        fs::path url;
        std::optional<fs::path> expected;
    };
    // baseFolder cuts the path before the component equal to the model name, so
    // /cache/models/whisper/v2/fp16 gives /cache/models. Version and variant need not follow, and
    // a path without the name gives no value. A trailing slash must not disturb the search.
    const Case cases[] = {
        {"/cache/models/whisper/v2/fp16", fs::path("/cache/models")},
        {"/cache/models/whisper", fs::path("/cache/models")},
        {"/whisper/v2", fs::path("/")},
        {"/cache/models/other", std::nullopt},
        {"/", std::nullopt},
        {"/cache/models/whisper/", fs::path("/cache/models")},
    };
    for (const auto& c : cases) EXPECT_EQ(full.baseFolder(c.url), c.expected) << c.url;
}

TEST(ModelDownloaderPatternTest, PatternExistsLocally) {
    testsupport::TempDir dir;
    // v2 gets one empty folder and one with an entry. AudioEncoder.mlmodelc is a plain file here,
    // so that a pattern can end on a file.
    fs::create_directories(dir / "whisper/v2/empty");
    testsupport::writeFile(dir / "whisper/v2/fp16/AudioEncoder.mlmodelc", "x");
    struct Case {
        std::string pattern;
        bool expected;
    };
    const Case cases[] = {
        {"*/v2/*", false},             // first piece holds "*"
        {"whisper/v2/empty/*", false}, // deepest fixed folder is empty
        {"whisper/v2/*", true},
        {"whisper/v2/fp16/*", true},
        {"whisper//v2/fp16/*", true}, // empty pieces dropped
        {"whisper/v3/*", false},
        {"whisper/v2/fp16/AudioEncoder.mlmodelc", false}, // a file lists nothing
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ModelDownloader::patternExistsLocally(c.pattern, dir.path()), c.expected) << c.pattern;
}

namespace {

// Puts two models under whisper/v2/fp16 into the fake repository. info names that folder, so its
// pattern matches both at once.
class ModelDownloaderTest : public FakeRepositoryFixture {
protected:
    void SetUp() override {
        FakeRepositoryFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check files would be added to a half-built fixture.
        if (HasFatalFailure()) return;
        addFile("whisper/v2/fp16/AudioEncoder.mlmodelc/coremldata.bin", "encoder");
        addFile("whisper/v2/fp16/TextDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel", "decoder package");
    }

    ModelDownloadConfig config() const {
        // Values are matched to fields by position, so reordering ModelDownloadConfig would change
        // their meaning here.
        return ModelDownloadConfig{cache.path(), repo, std::nullopt, std::nullopt, false, endpoint(), "main"};
    }
    bool logged(const std::string& line) const { return lines.contains(line); }
    fs::path cached(const std::string& path) const { return cache.path() / "models" / repo / path; }

    const ModelInfo info{"v2", "fp16", "whisper", platform::MLComputeUnits::all};
    CapturedLogLines lines;
};

} // namespace

// The steps share one cache and must stay in this order: the first fills the cache that the second
// reads, and the third shows the model folder winning though the cache holds the same model.
TEST_F(ModelDownloaderTest, ResolutionOrderModelFolderThenCacheThenDownload) {
    ModelDownloader downloader(config());
    std::vector<ModelState> states;
    auto record = [&](ModelState state) { states.push_back(state); };

    // Download: nothing local yet.
    fs::path url = downloader.resolveModel("AudioEncoder", info, std::nullopt, std::nullopt, true, record);
    EXPECT_EQ(url, cached("whisper/v2/fp16/AudioEncoder.mlmodelc"));
    EXPECT_EQ(testsupport::readFile(url / "coremldata.bin"), "encoder");
    EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloading, ModelState::downloaded}));
    EXPECT_TRUE(logged("[ModelDownloader] Downloaded AudioEncoder"));
    // Offline mode is logged as the opposite of the download flag: true gives false here, and the
    // cache step passes false and gets true.
    EXPECT_TRUE(logged("[ModelDownloader] Downloading model whisper/v2/fp16/* with offline mode: false"));
    EXPECT_GT(fileRequestCount(), 0);

    // Cache: found offline, without a single request.
    server->reset();
    states.clear();
    EXPECT_EQ(downloader.resolveModel("TextDecoder", info, std::nullopt, std::nullopt, false, record),
              cached("whisper/v2/fp16/TextDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel"));
    EXPECT_EQ(states, std::vector<ModelState>{ModelState::downloaded});
    EXPECT_TRUE(logged("[ModelDownloader] Found existing TextDecoder in cache"));
    EXPECT_TRUE(logged("[ModelDownloader] Downloading model whisper/v2/fp16/* with offline mode: true"));
    EXPECT_EQ(requestCount(), 0);

    // Model folder: wins over the cache, and the state callback hears nothing.
    testsupport::TempDir own;
    // An empty folder is enough: the lookup goes by the path, not by the content.
    fs::create_directories(own / "whisper/v2/fp16/AudioEncoder.mlmodelc");
    states.clear();
    EXPECT_EQ(downloader.resolveModelPath("AudioEncoder", info, own.path(), std::nullopt, true, record),
              (own / "whisper/v2/fp16/AudioEncoder.mlmodelc").string());
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(logged("[ModelDownloader] Found AudioEncoder in model folder"));
    // The configured model folder serves the same way.
    ModelDownloadConfig withFolder = config();
    withFolder.modelFolder = own.path();
    EXPECT_EQ(ModelDownloader(withFolder).resolveModel("AudioEncoder", info, std::nullopt, std::nullopt, false),
              own / "whisper/v2/fp16/AudioEncoder.mlmodelc");
    EXPECT_EQ(requestCount(), 0);
}

TEST_F(ModelDownloaderTest, DisabledDownloadAndMissingModels) {
    ModelDownloader downloader(config());
    std::vector<ModelState> states;
    auto record = [&](ModelState state) { states.push_back(state); };

    // With download disabled the callback hears nothing and no request is made, yet the failed
    // search is still logged with its pattern.
    EXPECT_EQ(failureOf([&] { downloader.resolveModel("AudioEncoder", info, std::nullopt, std::nullopt, false, record); }),
              "No model found for AudioEncoder (download disabled)");
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(requestCount(), 0);
    EXPECT_TRUE(logged("[ModelDownloader] Searching for models matching \"whisper/v2/fp16/*\" in " + std::string(repo)));

    // The download runs and fetches what the pattern matches, but none of it is MelSpectrogram, so
    // downloading is the last state reported.
    EXPECT_EQ(failureOf([&] { downloader.resolveModel("MelSpectrogram", info, std::nullopt, std::nullopt, true, record); }),
              "No model found for MelSpectrogram");
    EXPECT_EQ(states, std::vector<ModelState>{ModelState::downloading});

    // A host failure during the download reaches the caller as it is.
    states.clear();
    failRequests("*/resolve/*", 500);
    // A different model is needed: the files for info are cached since the step before and may not
    // reach the failing route.
    ModelInfo other{std::nullopt, std::nullopt, "openai_whisper-tiny", platform::MLComputeUnits::all};
    EXPECT_THROW(downloader.resolveModel("AudioEncoder", other, std::nullopt, std::nullopt, true, record),
                 ModelRepositoryError);
    EXPECT_EQ(states, std::vector<ModelState>{ModelState::downloading});

    EXPECT_EQ(failureOf([&] { downloader.downloadModel(info, std::nullopt, true); }), "no failure");
    ModelInfo absent{std::nullopt, std::nullopt, "nothing", platform::MLComputeUnits::all};
    EXPECT_EQ(failureOf([&] { downloader.downloadModel(absent, std::nullopt, true); }),
              "No models found matching \"nothing/*/*/*\" in " + std::string(repo));
}

TEST_F(ModelDownloaderTest, DownloadModelsByPatterns) {
    ModelDownloader downloader(config());
    const fs::path location = cache.path() / "models" / repo;

    // An empty pattern list has nothing that could be missing, so even an untouched cache counts
    // as complete and the location comes back.
    EXPECT_EQ(downloader.downloadModels({}, std::nullopt, false), location);
    EXPECT_TRUE(logged("[ModelDownloader] All models found in local cache at " + location.string()));
    EXPECT_EQ(failureOf([&] { downloader.downloadModels({"openai_whisper-tiny/*"}, std::nullopt, false); }),
              "No local models found for repo '" + std::string(repo) + "' and download is disabled.");
    EXPECT_EQ(requestCount(), 0);

    std::vector<Progress> reports;
    EXPECT_EQ(downloader.downloadModels({"openai_whisper-tiny/*", "config.json"}, std::nullopt, true,
                                        [&](const Progress& p) { reports.push_back(p); }),
              location);
    EXPECT_TRUE(logged("[ModelDownloader] Downloading 2 model(s) from " + std::string(repo) + "..."));
    EXPECT_TRUE(logged("[ModelDownloader] Download complete: " + location.string()));
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted(), 1.0);
    EXPECT_TRUE(fs::exists(location / "openai_whisper-tiny/AudioEncoder.mlmodelc/weights/weight.bin"));

    // Present now: no request, even with download disabled. (A pattern without a folder, such as
    // "config.json", never counts as present, so it is left out here.)
    server->reset();
    EXPECT_EQ(downloader.downloadModels({"openai_whisper-tiny/*"}, std::nullopt, false), location);
    EXPECT_EQ(requestCount(), 0);

    // Another base folder given per call.
    testsupport::TempDir otherBase;
    EXPECT_EQ(downloader.localRepoLocation(otherBase.path()), otherBase.path() / "models" / repo);
    // The base given in the call replaces the configured one; the layout below it stays the same.
    EXPECT_EQ(downloader.downloadModels({"openai_whisper-base/*"}, otherBase.path(), true),
              otherBase.path() / "models" / repo);
    EXPECT_TRUE(fs::exists(otherBase.path() / "models" / repo / "openai_whisper-base/AudioEncoder.mlmodelc/coremldata.bin"));
}

TEST_F(ModelDownloaderTest, ListsModelFilesAndUsesTheToken) {
    // This constructor takes no download base or model folder, so both stay unset in the config,
    // as the last two checks confirm.
    ModelDownloader downloader(endpoint(), repo, "hf_secret", "main", false);
    auto names = downloader.listModelFiles({"whisper/*"}, cache.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{"whisper/v2/fp16/AudioEncoder.mlmodelc/coremldata.bin",
                              "whisper/v2/fp16/TextDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel"}));
    // Kept in a variable: ranging over a member of the temporary would read it after its end.
    const auto stats = server->stats();
    for (const auto& request : stats["requests"]) EXPECT_EQ(request["authorization"], "Bearer hf_secret");
    EXPECT_EQ(downloader.config().downloadBase, std::nullopt);
    EXPECT_EQ(downloader.config().modelFolder, std::nullopt);
}

namespace {

// A derived downloader whose own resolveModel is what resolveModelPath reports.
class RedirectingDownloader : public ModelDownloader {
public:
    using ModelDownloader::ModelDownloader;
    fs::path resolveModel(const std::string& modelName, const ModelInfo&, const std::optional<fs::path>&,
                          const std::optional<fs::path>&, bool, const StateCallback&) const override {
        return fs::path("/elsewhere") / modelName;
    }
};

} // namespace

TEST(ModelDownloaderOverrideTest, ResolveModelPathUsesTheDerivedResolution) {
    RedirectingDownloader downloader("http://127.0.0.1:1", "a/b", std::nullopt, "main", false);
    ModelInfo info{std::nullopt, std::nullopt, "m", platform::MLComputeUnits::all};
    // resolveModelPath has to reach the override through the virtual call; the base resolution
    // could not produce this path.
    EXPECT_EQ(downloader.resolveModelPath("AudioEncoder", info, std::nullopt, std::nullopt, false),
              "/elsewhere/AudioEncoder");
}
