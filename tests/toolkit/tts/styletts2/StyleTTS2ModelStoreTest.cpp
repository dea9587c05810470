/*
 * Checks how the model store picks bucket sizes, downloads its bundle and serves models from it,
 * against a fake repository on the local machine. The fixture copies a generated bundle into a
 * temporary hub folder, serves it, and points the registry's base URL and the current log sink at
 * its own objects; TearDown puts both back. A test calls startHub first and then builds a store
 * over a separate, empty base folder. The request count and the recorded log lines then tell
 * whether a step went to the hub or was met from disk.
 */
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "StyleTTS2ErrorText.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"
#include "toolkit/tts/styletts2/StyleTTS2ModelStore.h"
#include "toolkit/tts/styletts2/StyleTTS2ResourceDownloader.h"
#include "tests/support/NoProxy.h"

using namespace sonexa;
namespace fs = std::filesystem;

namespace {

const fs::path kStoreModels = testsupport::testModelsDir() / "styletts2" / "bundle";

// Runs while the program's globals are initialised, before the first test, so a proxy from the
// environment cannot come between the tests and 127.0.0.1.
const bool proxiesCleared = testsupport::clearProxyEnvironment();

using styletts2test::errorOf;

// The hub holds the generated bundle, optionally without one file.
class StyleTTS2RepositoryTest : public ::testing::Test {
protected:
    // `withoutPath` is relative to the repository folder; null keeps the whole bundle. A fatal
    // assertion leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    void startHub(const char* withoutPath = nullptr) {
        ASSERT_TRUE(proxiesCleared);
        const auto repository = hub_.path() / "Tidewell" / "StyleTTS-2-coreml";
        fs::create_directories(repository);
        fs::copy(kStoreModels, repository, fs::copy_options::recursive);
        if (withoutPath) fs::remove_all(repository / withoutPath);
        testsupport::FakeRepositoryServer::Options options;
        options.root = hub_.path();
        server_ = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server_->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        ModelRegistry::setBaseURL(server_->baseURL());
        LogSink::setCurrent(sink_);
    }
    void TearDown() override {
        LogSink::setCurrent(nullptr);
        ModelRegistry::resetBaseURL();
    }
    // Counts from the server's start, so a test that wants the cost of one step compares the value
    // before and after it.
    int requests() const { return server_->stats()["total"].get<int>(); }

    testsupport::TempDir hub_, base_, home_;
    // Must stay below home_: members are initialised in the order they are declared, and this one
    // reads home_'s path.
    testsupport::ScopedEnv homeVariable_{"HOME", home_.path().string()};
    testsupport::ScopedEnv noToken_{"HF_TOKEN", std::nullopt};
    std::shared_ptr<testsupport::RecordingLogSink> sink_ = std::make_shared<testsupport::RecordingLogSink>();
    std::unique_ptr<testsupport::FakeRepositoryServer> server_;
};

} // namespace

TEST(StyleTTS2ModelStoreBucketsTest, ChoosesTheSmallestFittingBucketElseTheLargest) {
    // A count equal to a bucket stays in it, and 33 moves up from 32 to 64. 600 is clamped to 512
    // without an error, so a caller has to check the length itself; 0 and negative counts get the
    // smallest bucket.
    const std::pair<std::int64_t, std::int64_t> text[] = {{1, 32}, {32, 32}, {33, 64}, {512, 512}, {600, 512}, {0, 32}, {-3, 32}};
    for (const auto& [count, bucket] : text) EXPECT_EQ(StyleTTS2ModelStore::textPredictorBucket(count), bucket) << count;
    const std::pair<std::int64_t, std::int64_t> frames[] = {{257, 512}, {5000, 4096}, {1, 256}, {4096, 4096}};
    for (const auto& [count, bucket] : frames) EXPECT_EQ(StyleTTS2ModelStore::decoderBucket(count), bucket) << count;
}

TEST(StyleTTS2ModelStoreBucketsTest, FreshStoreHasNoBundle) {
    StyleTTS2ModelStore store(fs::path("/nonexistent"));
    const std::string notLoaded = "StyleTTS2 model StyleTTS2 repo not loaded not found";
    EXPECT_EQ(errorOf([&] { store.vocab(); }), notLoaded);
    EXPECT_EQ(errorOf([&] { store.bundleConfig(); }), notLoaded);
    EXPECT_EQ(errorOf([&] { store.diffusionStep(); }), notLoaded);
    EXPECT_EQ(errorOf([&] { store.configURL(); }), notLoaded);
    // The bucket size is checked before the bundle: 100 is no bucket, so the error is about
    // configuration even though nothing is loaded.
    EXPECT_EQ(errorOf([&] { store.textPredictor(100); }),
              "StyleTTS2 invalid configuration: Unsupported text_predictor bucket: 100");
    EXPECT_EQ(errorOf([&] { store.decoder(8192); }), "StyleTTS2 invalid configuration: Unsupported decoder bucket: 8192");
}

TEST_F(StyleTTS2RepositoryTest, DownloadsOnceThenServesModelsFromTheBundle) {
    ASSERT_NO_FATAL_FAILURE(startHub());
    StyleTTS2ModelStore store(base_.path());
    int progressCalls = 0;
    const auto bundle = store.loadIfNeeded([&](const DownloadUtils::DownloadProgress&) { ++progressCalls; });
    EXPECT_EQ(bundle, base_.path() / "Models" / "styletts2");
    EXPECT_GT(requests(), 0);
    EXPECT_GT(progressCalls, 0);

    // A complete bundle asks nothing of the hub.
    const int before = requests();
    EXPECT_EQ(StyleTTS2ResourceDownloader::downloadBundle(base_.path()), bundle);
    EXPECT_EQ(requests(), before);
    EXPECT_TRUE(sink_->contains("StyleTTS2 models found in cache"));

    EXPECT_EQ(store.vocab().map.size(), 178u);
    EXPECT_NO_THROW(store.bundleConfig().validate());
    const auto first = store.textPredictor(64);
    // The second request must return the same model and add no log line, which shows it was kept
    // from the first load.
    const auto loadLines = sink_->messages().size();
    EXPECT_EQ(store.textPredictor(64), first);
    EXPECT_EQ(sink_->messages().size(), loadLines);
    EXPECT_TRUE(sink_->contains("Loaded text_predictor_64 in "));

    // Models are loaded on first request, so a folder moved away after the download goes unnoticed
    // until 4096 is asked for. The failure affects neither the 256 decoder nor a later try once
    // the folder is back.
    const fs::path decoder4096 = bundle / "compiled" / "styletts2_decoder_4096.mlmodelc";
    const fs::path aside = base_.path() / "aside";
    fs::rename(decoder4096, aside);
    EXPECT_EQ(errorOf([&] { store.decoder(4096); }),
              "StyleTTS2 model compiled/styletts2_decoder_4096.mlmodelc not found");
    EXPECT_NE(store.decoder(256), nullptr);
    fs::rename(aside, decoder4096);
    EXPECT_NE(store.decoder(4096), nullptr);

    // Once known, the bundle folder is not checked again.
    fs::remove_all(bundle);
    EXPECT_EQ(store.loadIfNeeded(), bundle);
}

TEST_F(StyleTTS2RepositoryTest, DownloadWithoutConfigFails) {
    ASSERT_NO_FATAL_FAILURE(startHub("config.json"));
    StyleTTS2ModelStore store(base_.path());
    EXPECT_EQ(errorOf([&] { store.loadIfNeeded(); }),
              "StyleTTS2 download failed: Missing required asset after download: config.json");
    EXPECT_GT(requests(), 0);
    // The rest of the bundle did arrive: the missing file is reported after the download, and what
    // was fetched stays on disk.
    EXPECT_TRUE(fs::exists(base_.path() / "Models" / "styletts2" / "compiled" / "styletts2_decoder_4096.mlmodelc"));
    EXPECT_FALSE(fs::exists(base_.path() / "Models" / "styletts2" / "config.json"));
    // A failed load leaves the store as if it had never been loaded.
    EXPECT_EQ(errorOf([&] { store.vocab(); }), "StyleTTS2 model StyleTTS2 repo not loaded not found");

    // Any other failure of the repository step passes through as it is.
    fs::remove_all(hub_.path() / "Tidewell");
    // The first base already holds most of the bundle; a fresh one makes the download depend on
    // the hub alone.
    const testsupport::TempDir otherBase;
    EXPECT_THROW(StyleTTS2ResourceDownloader::downloadBundle(otherBase.path()), DownloadUtils::HuggingFaceDownloadError);
}
