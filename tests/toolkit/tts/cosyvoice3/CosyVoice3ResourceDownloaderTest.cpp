/*
 * Runs the resource downloader against a local fake repository server and checks which files land
 * on disk and how many requests that took. The fixture fills a temporary hub folder, serves it,
 * and points the process-wide registry at the server; downloads go to a second temporary folder.
 * Request totals are cumulative, so a test calls reset() right before the download it measures and
 * reads since() after it. Local files are given contents unlike the server's, which shows whether
 * a download replaced them.
 */
#include "toolkit/tts/cosyvoice3/CosyVoice3ResourceDownloader.h"

#include "FakeRepositoryServer.h"
#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/common/CosyVoice3Error.h"

#include <gtest/gtest.h>

namespace sonexa {
namespace {

namespace fs = std::filesystem;
namespace D = CosyVoice3ResourceDownloader;

const char* const bundles[] = {"LLM-Prefill-T256-M768-fp16.mlmodelc", "LLM-Decode-M768-fp16-stateful.mlmodelc",
                               "Flow-N250-fp16.mlmodelc", "HiFT-T500-fp16.mlmodelc"};

// A stand-in repository: bundle folders with one file each, small tables, tokenizer files, a voice.
void fillRepository(const fs::path& repo) {
    for (const char* bundle : bundles) {
        fs::create_directories(repo / bundle);
        // The file holds its own bundle's name, so the copies differ from one another.
        testsupport::writeFile(repo / bundle / "coremldata.bin", bundle);
    }
    fs::create_directories(repo / "embeddings");
    testsupport::writeFile(repo / "embeddings" / "speech_embedding-fp16.safetensors", "speech table");
    testsupport::writeFile(repo / "embeddings" / "embeddings-runtime-fp32.safetensors", "runtime table");
    fs::create_directories(repo / "tokenizer");
    for (const char* name : {"vocab.json", "merges.txt", "special_tokens.json", "tokenizer_config.json"})
        testsupport::writeFile(repo / "tokenizer" / name, name);
    fs::create_directories(repo / "voices");
    testsupport::writeFile(repo / "voices" / "cosyvoice3-default-zh.safetensors", "voice");
    testsupport::writeFile(repo / "voices" / "cosyvoice3-default-zh.json", R"({"prompt_text": "x"})");
}

// Members are destroyed in reverse order, so server_ goes before hub_, the folder it serves from.
class CosyVoice3ResourceDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fillRepository(hub_ / "Tidewell" / "CosyVoice3-0.5B-coreml");
        testsupport::FakeRepositoryServer::Options options;
        options.root = hub_.path();
        server_ = std::make_unique<testsupport::FakeRepositoryServer>(options);
        // FAIL() returns from SetUp at once, so the registry is not pointed at a server that never
        // started, and the test body is skipped.
        if (!server_->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        ModelRegistry::setBaseURL(server_->baseURL());
    }
    // The base URL outlives the fixture; without this, later tests in the process would ask a
    // server that is gone.
    void TearDown() override { ModelRegistry::resetBaseURL(); }
    int requests() { return server_->stats()["total"].get<int>(); }
    void reset() {
        // Counting from here: compare against the total before the next call.
        base_ = requests();
    }
    int since() { return requests() - base_; }

    testsupport::TempDir hub_, local_;
    // Keeps an access token in the developer's environment from influencing the requests for as
    // long as the fixture lives.
    testsupport::ScopedEnv noToken_{"HF_TOKEN", std::nullopt};
    std::unique_ptr<testsupport::FakeRepositoryServer> server_;
    int base_ = 0;
};

TEST_F(CosyVoice3ResourceDownloaderTest, FetchesModelsOnceAndOnlyWhatIsMissing) {
    const fs::path repo = D::downloadModels(local_.path());
    EXPECT_EQ(repo, local_ / "Models" / "cosyvoice3");
    for (const char* bundle : bundles) EXPECT_TRUE(fs::exists(repo / bundle / "coremldata.bin")) << bundle;
    EXPECT_EQ(testsupport::readFile(repo / "embeddings" / "speech_embedding-fp16.safetensors"), "speech table");

    reset();
    EXPECT_EQ(D::downloadModels(local_.path()), repo);
    // With everything in place, a second call must not even ask the server for a listing.
    EXPECT_EQ(since(), 0);

    // Bundles present, table missing: one file request and no listing.
    fs::remove(repo / "embeddings" / "speech_embedding-fp16.safetensors");
    // The request total cannot tell a listing from a file, so listings are compared separately.
    const int listings = server_->stats()["listings"].get<int>();
    reset();
    D::downloadModels(local_.path());
    EXPECT_EQ(since(), 1);
    EXPECT_EQ(server_->stats()["listings"].get<int>(), listings);
    EXPECT_TRUE(fs::exists(repo / "embeddings" / "speech_embedding-fp16.safetensors"));
}

TEST_F(CosyVoice3ResourceDownloaderTest, TokenizerFolderIsFetchedWhenAnyNamedFileIsMissing) {
    const fs::path repo = local_ / "Models" / "cosyvoice3";
    fs::create_directories(repo / "tokenizer");
    // Two of the four tokenizer files exist beforehand. The missing ones must be fetched while
    // these keep their local text; the server's vocab.json contains "vocab.json", so an overwrite
    // would show.
    testsupport::writeFile(repo / "tokenizer" / "vocab.json", "local vocab");
    testsupport::writeFile(repo / "tokenizer" / "merges.txt", "local merges");
    const auto paths = D::downloadTextFrontendAssets(repo);
    EXPECT_EQ(paths.tokenizerDirectory, repo / "tokenizer");
    EXPECT_EQ(paths.specialTokensFile, repo / "tokenizer" / "special_tokens.json");
    EXPECT_EQ(paths.runtimeEmbeddingsFile, repo / "embeddings" / "embeddings-runtime-fp32.safetensors");
    EXPECT_TRUE(fs::exists(paths.specialTokensFile));
    EXPECT_TRUE(fs::exists(repo / "tokenizer" / "tokenizer_config.json"));
    EXPECT_EQ(testsupport::readFile(repo / "tokenizer" / "vocab.json"), "local vocab");
    EXPECT_EQ(testsupport::readFile(paths.runtimeEmbeddingsFile), "runtime table");

    reset();
    D::downloadTextFrontendAssets(repo);
    EXPECT_EQ(since(), 0);
}

TEST_F(CosyVoice3ResourceDownloaderTest, VoicesAreCheckedThenFetchedFileByFile) {
    const fs::path repo = local_ / "Models" / "cosyvoice3";
    // Covers the empty id, path separators, dots, a space, and a letter followed by the bytes of
    // an invisible zero-width space.
    for (const std::string bad : {"", "a/b", "a.b", "a b", "..", "x\xE2\x80\x8B"}) {
        reset();
        try {
            D::downloadVoice(bad, repo);
            // ADD_FAILURE lets the loop go on to the remaining ids, where FAIL would leave the
            // test.
            ADD_FAILURE() << bad;
        } catch (const CosyVoice3Error& error) {
            EXPECT_EQ(error.message(), "invalid voice id: " + bad);
        }
        // The id is rejected before the network is touched, and the check after the loop shows
        // that no voices folder was created either.
        EXPECT_EQ(since(), 0);
    }
    EXPECT_FALSE(fs::exists(repo / "voices"));
    // Hyphens, underscores, digits and letters beyond ASCII are accepted.
    for (const std::string good : {"cosyvoice3-default-zh", "Voice_2", "中文声音", "émile"})
        EXPECT_TRUE(D::isValidVoiceId(good)) << good;

    fs::create_directories(repo / "voices");
    // Only the table is present, so exactly one request, for the JSON file, is expected, and the
    // local table must survive.
    testsupport::writeFile(repo / "voices" / "cosyvoice3-default-zh.safetensors", "local");
    reset();
    EXPECT_EQ(D::downloadVoice("cosyvoice3-default-zh", repo), repo / "voices" / "cosyvoice3-default-zh.safetensors");
    EXPECT_EQ(since(), 1);
    EXPECT_EQ(testsupport::readFile(repo / "voices" / "cosyvoice3-default-zh.safetensors"), "local");
    EXPECT_TRUE(fs::exists(repo / "voices" / "cosyvoice3-default-zh.json"));
}

TEST_F(CosyVoice3ResourceDownloaderTest, DefaultBaseIsTheSpeechCacheFolder) {
    testsupport::TempDir home;
    // Redirecting HOME keeps the call without a base folder from writing into the real user's
    // cache.
    testsupport::ScopedEnv scopedHome("HOME", home.path().string());
    EXPECT_EQ(D::downloadModels(), home / ".cache" / "sonexa" / "Models" / "cosyvoice3");
    EXPECT_TRUE(fs::exists(home / ".cache" / "sonexa" / "Models" / "cosyvoice3" / bundles[0]));
}

} // namespace
} // namespace sonexa
